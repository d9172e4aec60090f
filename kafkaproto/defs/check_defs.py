#!/usr/bin/env python3
"""Checks the Kafka message definitions in this directory.

Every *.json file must be strict JSON in the shape the code generator reads:
known keys only, parsable version ranges, field ranges inside the message's
valid versions, tagged fields only in flexible versions with unique tags,
nullability only where the wire format has a null, sane map keys and
defaults, and unique struct names.  The highest version of every API key is
compared with the release table the client negotiates with (Kafka 3.7), and
every key 0..68 must have both a request and a response.

Usage: check_defs.py [DIR]   (exit status 1 when anything is wrong)
"""

import json
import os
import re
import sys

# Highest version per API key in the Kafka 3.7 release table.
MAX_VERSIONS = [
    10, 16, 8, 12, 7, 4, 8, 3, 9, 9, 4, 9, 4, 5, 5, 5, 4, 1, 3, 7,
    6, 2, 4, 4, 4, 3, 3, 1, 3, 3, 3, 3, 4, 2, 2, 4, 2, 3, 3, 2,
    2, 3, 2, 2, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 3, 1, 0, 0,
    1, 0, 1, 0, 0, 0, 0, 0, 0,
]

# Endpoint kinds serving each key (Z zkBroker, B broker, C controller).
LISTENERS = (
    "ZB ZBC ZB ZB Z Z Z ZC ZB ZB ZB ZB ZB ZB ZB ZB ZB ZBC ZBC ZBC "
    "ZBC ZB ZB ZB ZB ZB ZB ZB ZB ZBC ZBC ZBC ZB ZBC ZB ZB ZBC ZBC Z Z "
    "Z Z ZB ZBC ZBC ZBC ZBC ZB ZB ZBC ZBC ZBC C C C BC ZC ZBC ZC C "
    "ZBC ZB C C BC ZB ZB ZC ZB"
).split()
LISTENER_NAMES = {"Z": "zkBroker", "B": "broker", "C": "controller"}

API_NAMES = [
    "Produce", "Fetch", "ListOffsets", "Metadata", "LeaderAndIsr", "StopReplica",
    "UpdateMetadata", "ControlledShutdown", "OffsetCommit", "OffsetFetch",
    "FindCoordinator", "JoinGroup", "Heartbeat", "LeaveGroup", "SyncGroup",
    "DescribeGroups", "ListGroups", "SaslHandshake", "ApiVersions", "CreateTopics",
    "DeleteTopics", "DeleteRecords", "InitProducerId", "OffsetForLeaderEpoch",
    "AddPartitionsToTxn", "AddOffsetsToTxn", "EndTxn", "WriteTxnMarkers",
    "TxnOffsetCommit", "DescribeAcls", "CreateAcls", "DeleteAcls", "DescribeConfigs",
    "AlterConfigs", "AlterReplicaLogDirs", "DescribeLogDirs", "SaslAuthenticate",
    "CreatePartitions", "CreateDelegationToken", "RenewDelegationToken",
    "ExpireDelegationToken", "DescribeDelegationToken", "DeleteGroups", "ElectLeaders",
    "IncrementalAlterConfigs", "AlterPartitionReassignments",
    "ListPartitionReassignments", "OffsetDelete", "DescribeClientQuotas",
    "AlterClientQuotas", "DescribeUserScramCredentials", "AlterUserScramCredentials",
    "Vote", "BeginQuorumEpoch", "EndQuorumEpoch", "DescribeQuorum", "AlterPartition",
    "UpdateFeatures", "Envelope", "FetchSnapshot", "DescribeCluster",
    "DescribeProducers", "BrokerRegistration", "BrokerHeartbeat", "UnregisterBroker",
    "DescribeTransactions", "ListTransactions", "AllocateProducerIds",
    "ConsumerGroupHeartbeat",
]

HEADERS = {"RequestHeader": (0, 2, 2), "ResponseHeader": (0, 1, 1)}

TOP_KEYS = {"apiKey", "type", "listeners", "name", "validVersions",
            "flexibleVersions", "fields", "commonStructs", "about"}
FIELD_KEYS = {"name", "type", "versions", "nullableVersions", "taggedVersions",
              "tag", "default", "ignorable", "mapKey", "entityType", "about",
              "fields", "flexibleVersions", "zeroCopy"}
COMMON_KEYS = {"name", "versions", "fields", "about"}

INT_RANGES = {
    "int8": (-2**7, 2**7 - 1), "int16": (-2**15, 2**15 - 1),
    "int32": (-2**31, 2**31 - 1), "int64": (-2**63, 2**63 - 1),
    "uint16": (0, 2**16 - 1), "uint32": (0, 2**32 - 1),
}
SCALARS = set(INT_RANGES) | {"float64", "string", "bytes", "bool", "uuid", "records"}
NULLABLE_SCALARS = {"string", "bytes", "records"}
MAPKEY_TYPES = set(INT_RANGES) | {"string", "uuid"}
ENTITY_TYPES = {"topicName", "groupId", "brokerId", "transactionalId", "producerId"}
STRUCT_NAME = re.compile(r"^[A-Z][A-Za-z0-9]*$")
FIELD_NAME = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")

INF = 1 << 15  # open upper end of "N+"


class Range:
    """An inclusive version range; empty when lo > hi."""

    def __init__(self, lo, hi):
        self.lo, self.hi = lo, hi

    def empty(self):
        return self.lo > self.hi

    def within(self, other):
        return self.empty() or (other.lo <= self.lo and self.hi <= other.hi)

    def intersect(self, other):
        return Range(max(self.lo, other.lo), min(self.hi, other.hi))

    def __repr__(self):
        if self.empty():
            return "none"
        if self.hi == INF:
            return "%d+" % self.lo
        if self.lo == self.hi:
            return "%d" % self.lo
        return "%d-%d" % (self.lo, self.hi)


def parse_range(text, allow_open=True, allow_none=True):
    """Parses "none", "N", "N-M" or "N+"; returns a Range or raises ValueError."""
    if not isinstance(text, str):
        raise ValueError("version range must be a string, got %r" % (text,))
    if text == "none":
        if not allow_none:
            raise ValueError("'none' not allowed here")
        return Range(1, 0)
    m = re.fullmatch(r"(\d+)(\+|-(\d+))?", text)
    if not m:
        raise ValueError("bad version range %r" % text)
    lo = int(m.group(1))
    if m.group(2) == "+":
        if not allow_open:
            raise ValueError("open range %r not allowed here" % text)
        return Range(lo, INF)
    hi = int(m.group(3)) if m.group(3) is not None else lo
    if hi < lo:
        raise ValueError("empty version range %r" % text)
    return Range(lo, hi)


class Checker:
    def __init__(self):
        self.errors = []
        self.stats = {"fields": 0, "tagged": 0, "structs": 0}

    def err(self, where, msg):
        self.errors.append("%s: %s" % (where, msg))

    # --- fields -----------------------------------------------------------

    def check_default(self, where, f, ftype, nullable_any):
        d = f["default"]
        if isinstance(d, bool):
            d = "true" if d else "false"
        if isinstance(d, int):
            d = str(d)
        if not isinstance(d, str):
            self.err(where, "default must be a string or number, got %r" % (d,))
            return
        if d == "null":
            if not nullable_any:
                self.err(where, "default null on a field that is never nullable")
            return
        if ftype in INT_RANGES:
            try:
                v = int(d, 0)
            except ValueError:
                self.err(where, "default %r is not an integer" % d)
                return
            lo, hi = INT_RANGES[ftype]
            if not lo <= v <= hi:
                self.err(where, "default %r out of range for %s" % (d, ftype))
        elif ftype == "bool":
            if d not in ("true", "false"):
                self.err(where, "bool default must be true or false, got %r" % d)
        elif ftype == "float64":
            try:
                float(d)
            except ValueError:
                self.err(where, "default %r is not a number" % d)
        elif ftype == "string":
            pass
        elif ftype == "uuid":
            if not re.fullmatch(r"[A-Za-z0-9_-]{22}", d):
                self.err(where, "uuid default %r is not a base64 uuid" % d)
        else:
            self.err(where, "default %r not allowed on a %s field" % (d, ftype))

    def check_fields(self, where, fields, scope, ctx):
        """Checks one struct level. scope = version Range the level exists in."""
        if not isinstance(fields, list):
            self.err(where, "fields must be a list")
            return
        names = set()
        tags = {}
        for i, f in enumerate(fields):
            fw = "%s.%s" % (where, f.get("name", "#%d" % i)) if isinstance(f, dict) else where
            if not isinstance(f, dict):
                self.err(fw, "field must be an object")
                continue
            self.stats["fields"] += 1
            for k in f:
                if k not in FIELD_KEYS:
                    self.err(fw, "unknown key %r" % k)
            name, ftype = f.get("name"), f.get("type")
            if not isinstance(name, str) or not FIELD_NAME.match(name):
                self.err(fw, "bad or missing field name %r" % (name,))
            elif name.lower() in names:
                self.err(fw, "duplicate field name")
            else:
                names.add(name.lower())
            if "about" in f and not isinstance(f["about"], str):
                self.err(fw, "about must be a string")
            if "versions" not in f:
                self.err(fw, "missing versions")
                continue
            try:
                vers = parse_range(f["versions"])
            except ValueError as e:
                self.err(fw, str(e))
                continue
            if vers.empty():
                self.err(fw, "field with versions 'none'")
                continue
            # "N+" means from N up to the newest version; a closed range must
            # end inside validVersions, and every range must start inside it.
            valid = ctx["valid"]
            if vers.lo > valid.hi or (vers.hi != INF and vers.hi > valid.hi):
                self.err(fw, "versions %s outside validVersions %s" % (vers, valid))
            live = vers.intersect(scope)
            if live.empty():
                self.err(fw, "versions %s never overlap the enclosing %s" % (vers, scope))
            if not isinstance(ftype, str):
                self.err(fw, "missing type")
                continue

            is_array = ftype.startswith("[]")
            elem = ftype[2:] if is_array else ftype
            is_struct = elem not in SCALARS
            if is_struct and not STRUCT_NAME.match(elem):
                self.err(fw, "bad type %r" % ftype)
                continue
            if is_array and elem == "records":
                self.err(fw, "arrays of records are not a wire type")

            # nullability
            nullable = Range(1, 0)
            if "nullableVersions" in f:
                try:
                    nullable = parse_range(f["nullableVersions"])
                except ValueError as e:
                    self.err(fw, str(e))
                if not is_array and not is_struct and elem not in NULLABLE_SCALARS:
                    self.err(fw, "nullableVersions on a %s field" % ftype)
                if nullable.intersect(live).empty():
                    self.err(fw, "nullableVersions %s never apply within %s" % (nullable, live))
            nullable_any = not nullable.intersect(live).empty()

            # tagged fields
            if ("tag" in f) != ("taggedVersions" in f):
                self.err(fw, "tag and taggedVersions must be given together")
            if "taggedVersions" in f:
                self.stats["tagged"] += 1
                try:
                    tv = parse_range(f["taggedVersions"], allow_none=False)
                except ValueError as e:
                    self.err(fw, str(e))
                    tv = None
                if tv is not None:
                    if tv.hi != INF:
                        self.err(fw, "taggedVersions must be open-ended (N+)")
                    if not tv.intersect(live).within(ctx["flexible"]) or \
                            tv.intersect(live).empty():
                        self.err(fw, "taggedVersions %s not inside flexibleVersions %s" %
                                 (tv, ctx["flexible"]))
                    if vers.lo != tv.lo or vers.hi != tv.hi:
                        self.err(fw, "taggedVersions %s differ from versions %s" % (tv, vers))
                tag = f.get("tag")
                if not isinstance(tag, int) or isinstance(tag, bool) or tag < 0:
                    self.err(fw, "tag must be a non-negative integer")
                elif tag in tags:
                    self.err(fw, "tag %d already used by %s" % (tag, tags[tag]))
                else:
                    tags[tag] = name
                if f.get("mapKey"):
                    self.err(fw, "a map key cannot be tagged")

            # field-level flexibleVersions: only "none" is meaningful
            if "flexibleVersions" in f:
                if f["flexibleVersions"] != "none":
                    self.err(fw, "field flexibleVersions may only be 'none'")
                if ftype not in ("string", "bytes"):
                    self.err(fw, "field flexibleVersions only applies to string/bytes")

            for bkey in ("ignorable", "mapKey", "zeroCopy"):
                if bkey in f and not isinstance(f[bkey], bool):
                    self.err(fw, "%s must be true or false" % bkey)
            if f.get("mapKey"):
                if not ctx["in_array"]:
                    self.err(fw, "mapKey outside an array of structs")
                if is_array or is_struct or elem not in MAPKEY_TYPES:
                    self.err(fw, "mapKey on a %s field" % ftype)
            if f.get("zeroCopy") and ftype not in ("bytes", "records"):
                self.err(fw, "zeroCopy only applies to bytes/records")
            if "entityType" in f:
                if f["entityType"] not in ENTITY_TYPES:
                    self.err(fw, "unknown entityType %r" % f["entityType"])
                base = elem
                if base not in ("string", "int32", "int64"):
                    self.err(fw, "entityType on a %s field" % ftype)
            if "default" in f:
                self.check_default(fw, f, ftype if not is_array and not is_struct else "struct",
                                   nullable_any)

            # nested structs
            if is_struct:
                self.stats["structs"] += 1
                common = ctx["common"]
                if "fields" in f:
                    if elem in common:
                        self.err(fw, "struct %s redefines a common struct" % elem)
                    if elem in ctx["struct_names"]:
                        self.err(fw, "struct name %s used twice" % elem)
                    ctx["struct_names"].add(elem)
                    sub = dict(ctx, top=False, in_array=is_array)
                    self.check_fields(fw, f["fields"], live, sub)
                elif elem not in common:
                    self.err(fw, "struct %s has no fields and no common struct" % elem)
                else:
                    ctx["used_common"].add(elem)
            elif "fields" in f:
                self.err(fw, "fields given on a %s field" % ftype)

    # --- files ------------------------------------------------------------

    def check_file(self, path):
        base = os.path.basename(path)[:-5]
        try:
            with open(path, encoding="utf-8") as fh:
                doc = json.load(fh)
        except (OSError, ValueError) as e:
            self.err(base, "not valid JSON: %s" % e)
            return None
        if not isinstance(doc, dict):
            self.err(base, "top level must be an object")
            return None
        for k in doc:
            if k not in TOP_KEYS:
                self.err(base, "unknown top-level key %r" % k)
        mtype, name = doc.get("type"), doc.get("name")
        if name != base:
            self.err(base, "name %r does not match the file name" % (name,))
        if mtype not in ("request", "response", "header"):
            self.err(base, "type must be request, response or header")
            return None
        try:
            valid = parse_range(doc.get("validVersions"), allow_open=False, allow_none=False)
        except ValueError as e:
            self.err(base, "validVersions: %s" % e)
            return None
        try:
            flex = parse_range(doc.get("flexibleVersions"))
            if not flex.empty() and flex.hi != INF:
                self.err(base, "flexibleVersions must be 'none' or open-ended")
        except ValueError as e:
            self.err(base, "flexibleVersions: %s" % e)
            return None
        if valid.lo != 0:
            self.err(base, "validVersions must start at 0")

        key = doc.get("apiKey")
        if mtype == "header":
            if "apiKey" in doc:
                self.err(base, "headers carry no apiKey")
            if base not in HEADERS:
                self.err(base, "unknown header")
            else:
                lo, hi, fl = HEADERS[base]
                if (valid.lo, valid.hi) != (lo, hi) or flex.lo != fl:
                    self.err(base, "header versions must be %d-%d, flexible %d+" % (lo, hi, fl))
        else:
            if not isinstance(key, int) or isinstance(key, bool) or not 0 <= key < len(API_NAMES):
                self.err(base, "apiKey must be 0..%d" % (len(API_NAMES) - 1))
                return None
            suffix = "Request" if mtype == "request" else "Response"
            if base != API_NAMES[key] + suffix:
                self.err(base, "apiKey %d is %s%s" % (key, API_NAMES[key], suffix))
            if valid.hi != MAX_VERSIONS[key]:
                self.err(base, "highest version %d, release table says %d" %
                         (valid.hi, MAX_VERSIONS[key]))
            if mtype == "request":
                want = [LISTENER_NAMES[c] for c in LISTENERS[key]]
                if doc.get("listeners") != want:
                    self.err(base, "listeners %r, release table says %r" %
                             (doc.get("listeners"), want))
            elif "listeners" in doc:
                self.err(base, "responses carry no listeners")

        common = {}
        for i, cs in enumerate(doc.get("commonStructs", [])):
            cw = "%s.commonStructs[%d]" % (base, i)
            if not isinstance(cs, dict):
                self.err(cw, "must be an object")
                continue
            for k in cs:
                if k not in COMMON_KEYS:
                    self.err(cw, "unknown key %r" % k)
            cname = cs.get("name")
            if not isinstance(cname, str) or not STRUCT_NAME.match(cname):
                self.err(cw, "bad struct name %r" % (cname,))
                continue
            if cname in common:
                self.err(cw, "common struct %s defined twice" % cname)
            common[cname] = cs
        ctx = {"valid": valid, "flexible": flex, "common": common, "top": True,
               "in_array": False, "struct_names": set(), "used_common": set()}
        if "fields" not in doc:
            self.err(base, "missing fields")
        else:
            self.check_fields(base, doc["fields"], valid, ctx)
        for cname, cs in common.items():
            try:
                cv = parse_range(cs.get("versions", "0+"))
            except ValueError as e:
                self.err(base + "." + cname, str(e))
                continue
            if cname in ctx["struct_names"]:
                self.err(base + "." + cname, "common struct name also used inline")
            sub = dict(ctx, top=False, in_array=True)
            self.check_fields(base + "." + cname, cs.get("fields", []), cv.intersect(valid), sub)
            if cname not in ctx["used_common"]:
                self.err(base + "." + cname, "common struct never used")
        return doc


def main():
    d = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    files = sorted(f for f in os.listdir(d) if f.endswith(".json"))
    c = Checker()
    docs = {}
    for f in files:
        doc = c.check_file(os.path.join(d, f))
        if doc is not None:
            docs[f[:-5]] = doc
    for key, api in enumerate(API_NAMES):
        req, resp = docs.get(api + "Request"), docs.get(api + "Response")
        if req is None or resp is None:
            c.err(api, "missing %s" % ("request" if req is None else "response"))
            continue
        for k in ("validVersions", "flexibleVersions"):
            if req.get(k) != resp.get(k):
                c.err(api, "request and response differ in %s (%r vs %r)" %
                      (k, req.get(k), resp.get(k)))
    for h in HEADERS:
        if h not in docs:
            c.err(h, "missing")

    print("%d files, %d API keys, %d fields (%d tagged), %d struct fields" %
          (len(files), sum(1 for a in API_NAMES if a + "Request" in docs),
           c.stats["fields"], c.stats["tagged"], c.stats["structs"]))
    for key, api in enumerate(API_NAMES):
        req = docs.get(api + "Request")
        if req:
            print("  %2d %-30s versions %-5s flexible %s" %
                  (key, api, req.get("validVersions"), req.get("flexibleVersions")))
    if c.errors:
        print("%d problem(s):" % len(c.errors))
        for e in c.errors:
            print("  " + e)
        return 1
    print("no problems")
    return 0


if __name__ == "__main__":
    sys.exit(main())
