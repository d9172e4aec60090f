#!/usr/bin/env python3
"""Generates the C++ Kafka message codec from JSON message definitions.

Usage:
  kafkaproto_gen.py message --ns NS --include-dir DIR --out OUTDIR DEF.json
      writes OUTDIR/<stem>.h, OUTDIR/<stem>.cc and OUTDIR/<stem>_test.cc
  A definition may be given as STEM=DEF.json to choose the output names.
  kafkaproto_gen.py registry --ns NS --include-dir DIR --out OUTDIR DEF.json...
      writes OUTDIR/messages.h (every message header) and OUTDIR/registry.cc

Every failure names the definition file and exits with status 1.
"""

import argparse
import json
import os
import re
import sys


class DefError(Exception):
    pass


# Properties of the published definition shape. Those that change nothing on the wire are accepted
# and ignored; the others are implemented below.
TOP_PROPS = {"apiKey", "type", "name", "validVersions", "flexibleVersions", "fields",
             "commonStructs", "listeners", "latestVersionUnstable", "deprecatedVersions", "about"}
FIELD_PROPS = {"name", "type", "versions", "nullableVersions", "taggedVersions", "tag", "default",
               "ignorable", "about", "mapKey", "entityType", "fields", "flexibleVersions",
               "zeroCopy"}
STRUCT_PROPS = {"name", "versions", "fields", "about"}

PRIMITIVES = {
    "int8": "int8_t", "int16": "int16_t", "int32": "int32_t", "int64": "int64_t",
    "uint16": "uint16_t", "uint32": "uint32_t", "float64": "double", "bool": "bool",
    "uuid": "::kafkaproto::Uuid", "string": "std::string", "bytes": "::kafkaproto::Bytes",
    "records": "::kafkaproto::Bytes",
}
INTS = {"int8", "int16", "int32", "int64", "uint16", "uint32"}
FIXED_SIZES = {"int8": 1, "bool": 1, "int16": 2, "uint16": 2, "int32": 4, "uint32": 4, "int64": 8,
               "float64": 8, "uuid": 16}
INT_RANGES = {"int8": (-2**7, 2**7 - 1), "int16": (-2**15, 2**15 - 1),
              "int32": (-2**31, 2**31 - 1), "int64": (-2**63, 2**63 - 1),
              "uint16": (0, 2**16 - 1), "uint32": (0, 2**32 - 1)}

# Per-key tables. Requests that go to the controller (admin requests), to the group coordinator
# and to the transaction coordinator.
ADMIN_KEYS = {19, 20, 37, 43, 45, 46, 51, 52, 53, 54, 55, 56, 57, 58}
GROUP_KEYS = {8, 9, 11, 12, 13, 14, 15, 28, 42, 47}
TXN_KEYS = {22, 24, 25, 26}
# Requests whose broker-side time-out bounds how long the broker holds them.
TIMEOUT_KEYS = {0, 19, 20, 21, 37, 43, 45, 46, 57}
TIMEOUT_FIELDS = ("TimeoutMs", "TimeoutMillis", "timeoutMs")
THROTTLE_FIELDS = ("ThrottleTimeMs", "ThrottleMillis")
# The version from which brokers throttle after sending their answer instead of holding it back:
# the versions the 2.0 release raised these keys to. Keys added after it (43 on) always do; the
# remaining older keys have no throttle time in their answers.
THROTTLE_AFTER = {0: 6, 1: 8, 2: 3, 3: 6, 8: 4, 9: 4, 10: 2, 11: 3, 12: 2, 13: 2, 14: 2, 15: 2,
                  16: 2, 18: 2, 19: 3, 20: 2, 21: 1, 22: 1, 23: 1, 24: 1, 25: 1, 26: 1, 28: 1,
                  29: 1, 30: 1, 31: 1, 32: 2, 33: 1, 34: 1, 35: 1, 37: 1, 38: 1, 39: 1, 40: 1,
                  41: 1, 42: 1}
FIRST_KEY_AFTER_THROTTLE_CHANGE = 43


def throttle_after(key):
    if key in THROTTLE_AFTER:
        return THROTTLE_AFTER[key]
    return 0 if key >= FIRST_KEY_AFTER_THROTTLE_CHANGE else -1


# Members of the message base classes. A top-level field of one of these names would hide the
# member, so such a definition is refused: rename the member instead.
RESERVED = {"ApiKey", "Name", "MinVersion", "MaxVersion", "FlexibleFrom", "GetVersion",
            "SetVersion", "IsFlexible", "AppendTo", "ReadFrom", "ReadBody", "AppendBody",
            "ResponseKind", "RequestKind", "ResponseType", "RequestType", "ThrottleMillis",
            "ThrottleAfterResponseFrom", "ThrottlesAfterResponse", "BrokerTimeoutMillis",
            "SetBrokerTimeoutMillis", "IsAdminRequest", "IsGroupCoordinatorRequest",
            "IsTxnCoordinatorRequest", "IsRequest", "unknown_tags", "version_", "operator"}
CPP_KEYWORDS = {"default", "class", "struct", "namespace", "delete", "new", "int", "char",
                "register", "private", "public", "protected", "template", "typename", "union",
                "return", "switch", "case", "for", "while", "do", "if", "else", "const", "static",
                "this", "operator", "bool", "true", "false", "auto", "break", "continue"}


class Versions:
    """A version range lo..hi (hi None: open)."""

    def __init__(self, lo, hi):
        self.lo, self.hi = lo, hi

    @staticmethod
    def parse(text, what):
        if text is None:
            return None
        t = str(text).strip()
        if t == "none" or t == "":
            return Versions(1, 0)  # empty
        m = re.fullmatch(r"(\d+)\+", t)
        if m:
            return Versions(int(m.group(1)), None)
        m = re.fullmatch(r"(\d+)-(\d+)", t)
        if m:
            return Versions(int(m.group(1)), int(m.group(2)))
        m = re.fullmatch(r"\d+", t)
        if m:
            return Versions(int(t), int(t))
        raise DefError(f"{what}: bad version range {text!r}")

    def empty(self):
        return self.hi is not None and self.hi < self.lo

    def intersect(self, other):
        if other is None:
            return self
        lo = max(self.lo, other.lo)
        if self.hi is None:
            hi = other.hi
        elif other.hi is None:
            hi = self.hi
        else:
            hi = min(self.hi, other.hi)
        return Versions(lo, hi)

    def contains(self, v):
        return v >= self.lo and (self.hi is None or v <= self.hi)

    def cond(self, vmin, vmax, var="v"):
        """A C++ condition on `var` for this range, within the message's vmin..vmax."""
        r = self.intersect(Versions(vmin, vmax))
        if r.empty():
            return "false"
        parts = []
        if r.lo > vmin:
            parts.append(f"{var} >= {r.lo}")
        if r.hi is not None and r.hi < vmax:
            parts.append(f"{var} <= {r.hi}")
        return " && ".join(parts) if parts else "true"


class Field:
    pass


class Struct:
    def __init__(self, name, fields):
        self.name = name
        self.fields = fields


STRUCT_RESERVED = {"Append", "Read", "MinSize", "unknown_tags", "operator"}


def cpp_ident(name, path):
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name or ""):
        raise DefError(f"{path}: bad name {name!r}")
    if name in CPP_KEYWORDS:
        return name + "_"
    return name


def field_ident(name, path, reserved):
    """A field's C++ name; a name that would hide a member of its class is refused."""
    if name in reserved:
        raise DefError(f"{path}: field name {name} collides with a member of the generated class")
    return cpp_ident(name, path)


class Def:
    """One parsed definition file."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            raise DefError(str(e))
        # Be liberal: the published files carry // line comments.
        text = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("//"))
        try:
            d = json.loads(text)
        except json.JSONDecodeError as e:
            raise DefError(f"invalid JSON: {e}")
        if not isinstance(d, dict):
            raise DefError("top level is not an object")
        for k in d:
            if k not in TOP_PROPS:
                warn(path, f"unknown top-level property {k!r} ignored")
        self.kind = d.get("type")
        if self.kind not in ("request", "response", "header", "data"):
            raise DefError(f"type must be request, response, header or data, not {self.kind!r}")
        self.name = d.get("name")
        cpp_ident(self.name, "name")
        self.api_key = d.get("apiKey")
        if self.kind in ("request", "response"):
            if not isinstance(self.api_key, int) or not 0 <= self.api_key <= 32767:
                raise DefError(f"{self.kind} needs an integer apiKey, got {self.api_key!r}")
        valid = Versions.parse(d.get("validVersions"), "validVersions")
        if valid is None or valid.empty() or valid.hi is None:
            raise DefError("validVersions must be a closed range like 0-9")
        self.vmin, self.vmax = valid.lo, valid.hi
        flex = Versions.parse(d.get("flexibleVersions", "none"), "flexibleVersions")
        if not flex.empty() and flex.hi is not None:
            raise DefError("flexibleVersions must be open-ended (N+) or none")
        self.flex_from = -1 if flex.empty() or flex.lo > self.vmax else max(flex.lo, self.vmin)
        self.flex = Versions(self.flex_from, None) if self.flex_from >= 0 else Versions(1, 0)
        self.structs = {}  # name -> Struct, every named struct of the file
        self.order = []  # definition order, dependencies first
        self.common = {}
        for cs in d.get("commonStructs", []) or []:
            for k in cs:
                if k not in STRUCT_PROPS:
                    warn(path, f"unknown property {k!r} of common struct ignored")
            nm = cs.get("name")
            cpp_ident(nm, "commonStructs")
            if nm in self.common:
                raise DefError(f"common struct {nm} defined twice")
            self.common[nm] = cs
        self.fields = self.parse_fields(d.get("fields", []), self.name, Versions(0, None),
                                        top=self.kind in ("request", "response"))
        # Common structs that nothing references are still generated.
        for nm in self.common:
            self.resolve_common(nm)
        # A struct type named like a field (or the message) would change that name's meaning in
        # its class: such types get a trailing "_".
        field_names = set()

        def collect(fields):
            for f in fields:
                field_names.add(f.name)
        collect(self.fields)
        for s in self.order:
            collect(s.fields)
        for s in self.order:
            s.cpp = s.name + "_" if s.name in field_names or s.name == self.name else s.name

    def resolve_common(self, nm):
        if nm in self.structs:
            return
        cs = self.common[nm]
        self.structs[nm] = None  # guards against reference cycles
        fields = self.parse_fields(cs.get("fields", []), nm, Versions(0, None))
        s = Struct(nm, fields)
        self.structs[nm] = s
        self.order.append(s)

    def parse_fields(self, raw, where, parent_versions, top=False):
        if not isinstance(raw, list):
            raise DefError(f"{where}: fields must be a list")
        out = []
        tags = set()
        names = set()
        for fd in raw:
            f = self.parse_field(fd, where, parent_versions, top)
            if f.name in names:
                raise DefError(f"{where}: field {f.name} defined twice")
            names.add(f.name)
            if f.tag is not None:
                if f.tag in tags:
                    raise DefError(f"{where}.{f.name}: tag {f.tag} used twice")
                tags.add(f.tag)
            out.append(f)
        return out

    def parse_field(self, fd, where, parent_versions, top):
        if not isinstance(fd, dict):
            raise DefError(f"{where}: a field is not an object")
        f = Field()
        f.json_name = fd.get("name")
        path = f"{where}.{f.json_name}"
        for k in fd:
            if k not in FIELD_PROPS:
                warn(self.path, f"{path}: unknown property {k!r} ignored")
        f.name = field_ident(f.json_name, path, RESERVED if top else STRUCT_RESERVED)
        t = fd.get("type")
        if not isinstance(t, str) or not t:
            raise DefError(f"{path}: missing type")
        f.versions = Versions.parse(fd.get("versions"), f"{path}.versions")
        if f.versions is None:
            raise DefError(f"{path}: missing versions")
        f.versions = f.versions.intersect(parent_versions)
        f.nullable = Versions.parse(fd.get("nullableVersions"), f"{path}.nullableVersions") \
            or Versions(1, 0)
        f.tagged = Versions.parse(fd.get("taggedVersions"), f"{path}.taggedVersions") or Versions(1, 0)
        f.tag = fd.get("tag")
        if (f.tag is None) != f.tagged.empty():
            raise DefError(f"{path}: tag and taggedVersions go together")
        if f.tag is not None:
            if not isinstance(f.tag, int) or f.tag < 0 or f.tag > 2**31 - 1:
                raise DefError(f"{path}: bad tag {f.tag!r}")
            if self.flex.empty() or f.tagged.lo < self.flex.lo:
                raise DefError(f"{path}: tagged versions must be flexible versions")
            # A tagged field exists exactly in its tagged versions.
            f.versions = f.versions.intersect(f.tagged)
            f.tagged = f.tagged.intersect(f.versions)
        fv = fd.get("flexibleVersions")
        f.flex = self.flex if fv is None else self.flex.intersect(
            Versions.parse(fv, f"{path}.flexibleVersions"))
        f.is_array = t.startswith("[]")
        base = t[2:] if f.is_array else t
        f.inline_n = 0
        if f.is_array and path in INLINE_ARRAYS:
            if base not in ("int8", "int16", "int32", "int64", "uint16", "uint32", "float64"):
                raise DefError(f"{path}: only arrays of fixed-width numbers are stored inline")
            f.inline_n = INLINE_ARRAYS[path]
        f.base = base
        f.struct = None
        sub = fd.get("fields")
        if base in PRIMITIVES:
            if sub is not None:
                raise DefError(f"{path}: primitive type {base} cannot have fields")
            if base in ("records",) and f.is_array:
                raise DefError(f"{path}: arrays of records are not allowed")
        else:
            cpp_ident(base, f"{path}.type")
            if sub is not None:
                if base in self.structs or base in self.common:
                    raise DefError(f"{path}: struct {base} defined twice")
                self.structs[base] = None
                fields = self.parse_fields(sub, base, f.versions)
                s = Struct(base, fields)
                self.structs[base] = s
                self.order.append(s)
                f.struct = s
            elif base in self.common:
                self.resolve_common(base)
                f.struct = self.structs[base]
                if f.struct is None:
                    raise DefError(f"{path}: common struct {base} refers to itself")
            else:
                raise DefError(f"{path}: unknown type {t!r}")
        if not f.nullable.empty():
            if not (f.is_array or base in ("string", "bytes", "records") or f.struct is not None):
                raise DefError(f"{path}: type {t} cannot be nullable")
        f.nullable = f.nullable.intersect(f.versions)
        f.optional = not f.nullable.intersect(Versions(self.vmin, self.vmax)).empty()
        f.default = self.parse_default(fd.get("default"), f, path)
        return f

    def parse_default(self, raw, f, path):
        """The C++ initializer of a field ("" for the value-initialized default)."""
        if raw is not None and str(raw) == "null":
            fv = f.versions.intersect(Versions(self.vmin, self.vmax))
            nv = f.nullable.intersect(Versions(self.vmin, self.vmax))
            if fv.empty() or nv.empty() or nv.lo > fv.lo or (
                    nv.hi is not None and (fv.hi is None or nv.hi < fv.hi)):
                raise DefError(f"{path}: null cannot be the default, the field is not nullable "
                               "in all its versions")
        if raw is None:
            # A field that may be null starts out present and empty, not null.
            return "std::in_place" if f.optional else ""
        if f.is_array or f.struct is not None:
            if str(raw) == "null" and f.optional:
                return "std::nullopt"
            if str(raw) in ("", "[]", "{}"):
                return "std::in_place" if f.optional else ""
            raise DefError(f"{path}: default {raw!r} not allowed for type {f.base}")
        b = f.base
        s = str(raw).strip() if not isinstance(raw, bool) else ("true" if raw else "false")
        if b in INTS:
            try:
                v = int(s, 0)
            except ValueError:
                raise DefError(f"{path}: default {raw!r} is not an integer")
            lo, hi = INT_RANGES[b]
            if not lo <= v <= hi:
                raise DefError(f"{path}: default {raw!r} out of range for {b}")
            if v == lo and b in ("int32", "int64"):
                return f"std::numeric_limits<{PRIMITIVES[b]}>::min()"
            return str(v) + ("u" if b.startswith("uint") else "") + ("LL" if b == "int64" else "")
        if b == "bool":
            if s not in ("true", "false"):
                raise DefError(f"{path}: default {raw!r} is not a boolean")
            return s
        if b == "float64":
            try:
                return repr(float(s))
            except ValueError:
                raise DefError(f"{path}: default {raw!r} is not a number")
        if b == "string":
            if s == "null":
                if not f.optional:
                    raise DefError(f"{path}: null default for a field that is never nullable")
                return "std::nullopt"
            return json.dumps(str(raw))
        if b in ("bytes", "records"):
            if s == "null" and f.optional:
                return "std::nullopt"
            if s == "":
                return "std::in_place" if f.optional else ""
            raise DefError(f"{path}: default {raw!r} not allowed for {b}")
        if b == "uuid":
            if s in ("", "AAAAAAAAAAAAAAAAAAAAAA"):
                return ""
            raise DefError(f"{path}: only the zero UUID is supported as default")
        return ""


def warn(path, msg):
    print(f"{path}: warning: {msg}", file=sys.stderr)


def snake(stem):
    s = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", stem)
    s = re.sub(r"(?<=[A-Z])([A-Z][a-z])", r"_\1", s)
    return s.lower()


def api_name(d):
    n = d.name
    for suf in ("Request", "Response"):
        if n.endswith(suf):
            return n[: -len(suf)]
    return n


# ---------------------------------------------------------------------------------------------
# C++ emission


# Arrays of fixed-width values stored inside their struct up to this many elements instead of
# in a vector of their own: lists that are short and come many to a message (a partition's
# replicas), by the field's path.
INLINE_ARRAYS = {
    "MetadataResponsePartition.ReplicaNodes": 4,
    "MetadataResponsePartition.IsrNodes": 4,
    "MetadataResponsePartition.OfflineReplicas": 4,
}


def cpp_type(f):
    if f.is_array:
        el = f.struct.cpp if f.struct else PRIMITIVES[f.base]
        t = f"std::vector<{el}>"
        if f.inline_n:
            t = f"::kafkaproto::SmallVec<{el}, {f.inline_n}>"
    elif f.struct:
        t = f.struct.cpp
    else:
        t = PRIMITIVES[f.base]
    if f.optional:
        t = f"std::optional<{t}>"
    return t


class Emitter:
    def __init__(self, d):
        self.d = d
        self.vmin, self.vmax = d.vmin, d.vmax
        self._struct_min = {}

    # -- minimal encoded sizes ------------------------------------------------------------------
    # The fewest bytes an element can take on the wire at a version: decoders refuse an array
    # count that the bytes left could not hold at this size.

    @staticmethod
    def scalar_min(base, flex):
        if base in FIXED_SIZES:
            return FIXED_SIZES[base]
        if base == "string":
            return 1 if flex else 2  # compact or int16 length
        return 1 if flex else 4  # bytes and records: compact or int32 length

    def field_min(self, f, v):
        if f.is_array:
            return 1 if f.flex.contains(v) else 4
        if f.struct:
            if f.nullable.contains(v):
                return 1  # the int8 presence marker of a null struct
            return self.struct_min(f.struct, v)
        return self.scalar_min(f.base, f.flex.contains(v))

    def struct_min(self, s, v):
        key = (id(s), v)
        if key not in self._struct_min:
            n = sum(self.field_min(f, v) for f in s.fields
                    if f.tag is None and f.versions.contains(v))
            if self.d.flex.contains(v):
                n += 1  # the count of tagged fields
            self._struct_min[key] = n
        return self._struct_min[key]

    def elem_min_expr(self, f, flex):
        """A C++ expression for the minimal size of one element of array field f."""
        if f.struct:
            return f"{f.struct.cpp}::MinSize(v)"
        a, b = self.scalar_min(f.base, True), self.scalar_min(f.base, False)
        if flex == "true" or a == b:
            return str(a)
        if flex == "false":
            return str(b)
        return f"(({flex}) ? {a} : {b})"

    def c(self, vr):
        return vr.cond(self.vmin, self.vmax)

    def flex_expr(self, f):
        return self.c(f.flex)

    # -- encoding ------------------------------------------------------------------------------

    def enc_scalar(self, base, expr, flex, out, ind, what):
        """Appends a non-null value of a primitive type; `what` names it in encoding errors."""
        K = "::zolvane::kbin::"
        W = "::kafkaproto::wire::"
        if base == "int8":
            return [f"{ind}{K}AppendInt8({out}, {expr});"]
        if base == "int16":
            return [f"{ind}{K}AppendInt16({out}, {expr});"]
        if base == "int32":
            return [f"{ind}{K}AppendInt32({out}, {expr});"]
        if base == "int64":
            return [f"{ind}{K}AppendInt64({out}, {expr});"]
        if base == "uint16":
            return [f"{ind}{K}AppendUint16({out}, {expr});"]
        if base == "uint32":
            return [f"{ind}{K}AppendUint32({out}, {expr});"]
        if base == "float64":
            return [f"{ind}{W}PutFloat64({out}, {expr});"]
        if base == "bool":
            return [f"{ind}{K}AppendInt8({out}, ({expr}) ? 1 : 0);"]
        if base == "uuid":
            return [f"{ind}{W}PutUuid({out}, {expr});"]
        if base == "string":
            return [f'{ind}{W}PutString({out}, {expr}, {flex}, st, "{what}");']
        if base in ("bytes", "records"):
            return [f'{ind}{W}PutBytes({out}, {expr}, {flex}, st, "{what}");']
        raise AssertionError(base)

    def enc_value(self, f, expr, out, ind, flex, nullable_cond, what):
        """Appends field f's value held in expr (its full C++ type)."""
        W = "::kafkaproto::wire::"
        lines = []
        if f.is_array:
            if f.optional:
                lines.append(f"{ind}if (!{expr}) {{")
                lines.append(f"{ind}  {W}PutNullArray({out}, {nullable_cond}, {flex});")
                lines.append(f"{ind}}} else {{")
                lines += self.enc_array(f, f"(*{expr})", out, ind + "  ", flex, what)
                lines.append(f"{ind}}}")
            else:
                lines += self.enc_array(f, expr, out, ind, flex, what)
        elif f.struct:
            if f.optional:
                lines.append(f"{ind}if ({nullable_cond}) "
                             f"::zolvane::kbin::AppendInt8({out}, {expr} ? 1 : -1);")
                lines.append(f"{ind}if ({expr}) {{")
                lines.append(f"{ind}  {expr}->Append({out}, v, st);")
                lines.append(f"{ind}}} else if (!({nullable_cond})) {{")
                lines.append(f"{ind}  {f.struct.cpp}().Append({out}, v, st);")
                lines.append(f"{ind}}}")
            else:
                lines.append(f"{ind}{expr}.Append({out}, v, st);")
        elif f.optional:
            if f.base == "string":
                lines.append(f'{ind}{W}PutOptString({out}, {expr}, {flex}, {nullable_cond}, st, '
                             f'"{what}");')
            else:
                lines.append(f'{ind}{W}PutOptBytes({out}, {expr}, {flex}, {nullable_cond}, st, '
                             f'"{what}");')
        else:
            lines += self.enc_scalar(f.base, expr, flex, out, ind, what)
        return lines

    def enc_array(self, f, expr, out, ind, flex, what):
        W = "::kafkaproto::wire::"
        lines = [f'{ind}{W}PutArrayLen({out}, {expr}.size(), {flex}, st, "{what}");',
                 f"{ind}for (const auto& e : {expr}) {{"]
        if f.struct:
            lines.append(f"{ind}  e.Append({out}, v, st);")
        else:
            lines += self.enc_scalar(f.base, "e", flex, out, ind + "  ", what)
        lines.append(f"{ind}}}")
        return lines

    def default_expr(self, f):
        return f"{cpp_type(f)}{{{f.default}}}" if f.default else f"{cpp_type(f)}{{}}"

    def gen_append_body(self, fields, owner=None, prefix=""):
        """Appends the fields; `owner` is the struct's name for error texts (None at the top)."""
        lines = []

        def what(f):
            return f"{owner}.{f.json_name}" if owner else f.json_name
        for f in fields:
            if f.tag is not None:
                continue
            cond = self.c(f.versions)
            if cond == "false":
                continue
            flex = self.flex_expr(f)
            nc = self.c(f.nullable)
            body = self.enc_value(f, prefix + f.name, "dst", "    ", flex, nc, what(f))
            if cond == "true":
                lines += [l[2:] for l in body]
            else:
                lines.append(f"  if ({cond}) {{")
                lines += body
                lines.append("  }")
        if self.c(self.d.flex) != "false":
            lines.append(f"  if ({self.c(self.d.flex)}) {{")
            lines.append("    std::vector<::kafkaproto::wire::TagOut> tags;")
            for f in fields:
                if f.tag is None:
                    continue
                cond = self.c(f.tagged)
                if cond == "false":
                    continue
                nc = self.c(f.nullable)
                lines.append(f"    if (({cond}) && !({prefix}{f.name} == {self.default_expr(f)})) {{")
                lines.append("      std::string b;")
                lines += self.enc_value(f, prefix + f.name, "b", "      ", "true", nc, what(f))
                lines.append(f"      tags.push_back({{{f.tag}u, std::move(b)}});")
                lines.append("    }")
            lines.append(f"    ::kafkaproto::wire::PutTags(dst, tags, {prefix}unknown_tags, st);")
            lines.append("  }")
        return lines

    # -- decoding ------------------------------------------------------------------------------

    def dec_scalar(self, base, flex, rd):
        W = "::kafkaproto::wire::"
        return {
            "int8": f"{rd}.Int8()", "int16": f"{rd}.Int16()", "int32": f"{rd}.Int32()",
            "int64": f"{rd}.Int64()", "uint16": f"{rd}.Uint16()", "uint32": f"{rd}.Uint32()",
            "float64": f"{rd}.Float64()", "bool": f"{rd}.Bool()", "uuid": f"{rd}.Uuid()",
            "string": f"{W}GetString({rd}, {flex})",
            "bytes": f"{W}GetBytes({rd}, {flex}, mode)",
            "records": f"{W}GetBytes({rd}, {flex}, mode)",
        }[base]

    def dec_value(self, f, target, rd, ind, flex, nullable_cond):
        W = "::kafkaproto::wire::"
        lines = []
        if f.is_array:
            lines.append(f"{ind}{{")
            lines.append(f"{ind}  int32_t n = {W}GetArrayLen({rd}, {flex}, {nullable_cond}, "
                         f"{self.elem_min_expr(f, flex)});")
            if f.optional:
                lines.append(f"{ind}  if (n < 0) {{")
                lines.append(f"{ind}    {target} = std::nullopt;")
                lines.append(f"{ind}  }} else {{")
                lines.append(f"{ind}    auto& vec = {target}.emplace();")
            else:
                lines.append(f"{ind}  {{")
                lines.append(f"{ind}    auto& vec = {target};")
                lines.append(f"{ind}    vec.clear();")
            # Room is reserved only as far as the unread bytes could back it; past that the
            # elements are added one by one, so the count alone is never trusted for memory.
            lines.append(f"{ind}    {W}ReserveArray(vec, n, {rd});")
            lines.append(f"{ind}    for (int32_t i = 0; i < n && {rd}.Ok(); ++i) {{")
            if f.struct:
                lines.append(f"{ind}      vec.emplace_back().Read({rd}, v, mode);")
            else:
                lines.append(f"{ind}      vec.push_back({self.dec_scalar(f.base, flex, rd)});")
            lines.append(f"{ind}    }}")
            lines.append(f"{ind}  }}")
            lines.append(f"{ind}}}")
        elif f.struct:
            if f.optional:
                lines.append(f"{ind}if (({nullable_cond}) && {rd}.Int8() < 0) {{")
                lines.append(f"{ind}  {target} = std::nullopt;")
                lines.append(f"{ind}}} else {{")
                lines.append(f"{ind}  {target}.emplace().Read({rd}, v, mode);")
                lines.append(f"{ind}}}")
            else:
                lines.append(f"{ind}{target}.Read({rd}, v, mode);")
        elif f.optional:
            if f.base == "string":
                lines.append(f"{ind}{target} = {W}GetOptString({rd}, {flex}, {nullable_cond});")
            else:
                lines.append(f"{ind}{target} = {W}GetOptBytes({rd}, {flex}, {nullable_cond}, mode);")
        else:
            lines.append(f"{ind}{target} = {self.dec_scalar(f.base, flex, rd)};")
        return lines

    def gen_read_body(self, fields, prefix=""):
        lines = []
        for f in fields:
            if f.tag is not None:
                continue
            cond = self.c(f.versions)
            if cond == "false":
                continue
            body = self.dec_value(f, prefix + f.name, "r", "    ", self.flex_expr(f),
                                  self.c(f.nullable))
            if cond == "true":
                lines += [l[2:] for l in body]
            else:
                lines.append(f"  if ({cond}) {{")
                lines += body
                lines.append("  }")
        if self.c(self.d.flex) != "false":
            lines.append(f"  if ({self.c(self.d.flex)}) {{")
            lines.append(f"    {prefix}unknown_tags.clear();")
            if not any(f.tag is not None and self.c(f.tagged) != "false" for f in fields):
                lines.append("    ::kafkaproto::wire::ReadTags(r, [](uint32_t, ::zolvane::kbin::Reader&) "
                             f"{{ return false; }}, {prefix}unknown_tags);")
                lines.append("  }")
                return lines
            lines.append("    ::kafkaproto::wire::ReadTags(r, [&](uint32_t tag, "
                         "::zolvane::kbin::Reader& t) -> bool {")
            for f in fields:
                if f.tag is None:
                    continue
                cond = self.c(f.tagged)
                if cond == "false":
                    continue
                lines.append(f"      if (tag == {f.tag}u && ({cond})) {{")
                lines += self.dec_value(f, prefix + f.name, "t", "        ", "true",
                                        self.c(f.nullable))
                lines.append("        return true;")
                lines.append("      }")
            lines.append("      return false;")
            lines.append(f"    }}, {prefix}unknown_tags);")
            lines.append("  }")
        return lines

    # -- declarations --------------------------------------------------------------------------

    def member_decls(self, fields, ind):
        lines = []
        for f in fields:
            init = f" = {f.default}" if f.default else "{}"
            if f.default and f.optional and f.default != "std::nullopt":
                init = f"{{{f.default}}}"
            lines.append(f"{ind}{cpp_type(f)} {f.name}{init};")
        lines.append(f"{ind}::kafkaproto::UnknownTags unknown_tags;")
        return lines

    def eq_expr(self, fields):
        parts = [f"{f.name} == o.{f.name}" for f in fields] + ["unknown_tags == o.unknown_tags"]
        return " &&\n           ".join(parts)

    def struct_decl(self, s, ind):
        # The user-provided constructor keeps the struct default-constructible for
        # std::optional while the enclosing class is still incomplete.
        lines = [f"{ind}struct {s.cpp} {{", f"{ind}  {s.cpp}() {{}}"]
        lines += self.member_decls(s.fields, ind + "  ")
        lines += [
            f"{ind}  void Append(std::string& dst, int16_t v, ::kafkaproto::wire::EncodeStatus& st) const;",
            f"{ind}  void Read(::zolvane::kbin::Reader& r, int16_t v, const ::kafkaproto::DecodeMode& mode);",
            f"{ind}  // The fewest bytes an encoding at version v takes.",
            f"{ind}  static size_t MinSize(int16_t v);",
            f"{ind}  bool operator==(const {s.cpp}& o) const;",
            f"{ind}}};",
        ]
        return lines

    def struct_defs(self, s, scope):
        q = f"{scope}{s.cpp}"
        lines = [f"void {q}::Append(std::string& dst, int16_t v, "
                 "::kafkaproto::wire::EncodeStatus& st) const {", "  (void)v;", "  (void)st;"]
        lines += self.gen_append_body(s.fields, s.name)
        lines += ["}", "",
                  f"void {q}::Read(::zolvane::kbin::Reader& r, int16_t v, "
                  "const ::kafkaproto::DecodeMode& mode) {", "  (void)v;", "  (void)mode;"]
        lines += self.gen_read_body(s.fields)
        lines += ["}", "", f"bool {q}::operator==(const {s.cpp}& o) const {{",
                  f"  return {self.eq_expr(s.fields)};", "}", ""]
        sizes = ", ".join(str(self.struct_min(s, v)) for v in range(self.vmin, self.vmax + 1))
        lines += [f"size_t {q}::MinSize(int16_t v) {{",
                  f"  static constexpr size_t kMin[] = {{{sizes}}};",
                  f"  return v >= {self.vmin} && v <= {self.vmax} ? kMin[v - {self.vmin}] : 0;",
                  "}", ""]
        return lines


def find_top(d, names, typ="int32"):
    for f in d.fields:
        if f.json_name in names and f.base == typ and not f.is_array and f.tag is None:
            return f
    return None


def partner_of(d, stem):
    """The class name of a message's other half (request for a response and back), and the
    output stem of its header when its definition sits beside this one."""
    mine, other = ("Request", "Response") if d.kind == "request" else ("Response", "Request")
    name = (d.name[: -len(mine)] if d.name.endswith(mine) else d.name) + other
    path = os.path.join(os.path.dirname(d.path), name + ".json")
    suffix = "_" + mine.lower()
    if not os.path.exists(path) or not stem.endswith(suffix):
        return name, None
    return name, stem[: -len(suffix)] + "_" + other.lower()


def gen_message(d, ns, include_dir, stem):
    e = Emitter(d)
    cls = d.name
    guard_inc = f"{include_dir}/{stem}.h"
    h = ["// Generated from " + os.path.basename(d.path) + "; do not edit.", "#pragma once", "",
         "#include <cstdint>", "#include <limits>", "#include <memory>", "#include <optional>",
         "#include <string>", "#include <vector>", "", '#include "kafkaproto/message.h"', "",
         f"namespace {ns} {{", ""]
    cc = ["// Generated from " + os.path.basename(d.path) + "; do not edit.",
          f'#include "{guard_inc}"', "", f'#include "{include_dir}/registry.h"', "",
          f"namespace {ns} {{", ""]
    if any(f.inline_n for s in list(d.order) + [Struct(cls, d.fields)] for f in s.fields):
        h.insert(h.index('#include "kafkaproto/message.h"') + 1, '#include "kafkaproto/small_vec.h"')
    if d.kind in ("request", "response"):
        base = "::kafkaproto::Request" if d.kind == "request" else "::kafkaproto::Response"
        partner, partner_stem = partner_of(d, stem)
        if d.kind == "request" and partner_stem is not None:
            # A request's header brings its response type along, so ResponseType is complete.
            h.insert(h.index('#include "kafkaproto/message.h"') + 1,
                     f'#include "{include_dir}/{partner_stem}.h"')
        else:
            h.append(f"class {partner};")
            h.append("")
        h.append(f"class {cls} final : public {base} {{")
        h.append(" public:")
        if d.kind == "request":
            h += [f"  using ResponseType = {partner};", ""]
        else:
            h += [f"  using RequestType = {partner};", ""]
        for s in d.order:
            h += e.struct_decl(s, "  ")
            h.append("")
        h += e.member_decls(d.fields, "  ")
        h += ["",
              f"  static constexpr int16_t kKey = {d.api_key};",
              f"  static constexpr int16_t kMinVersion = {d.vmin};",
              f"  static constexpr int16_t kMaxVersion = {d.vmax};",
              f"  static constexpr int16_t kFlexibleFrom = {d.flex_from};",
              "",
              "  int16_t ApiKey() const override { return kKey; }",
              f'  std::string_view Name() const override {{ return "{api_name(d)}"; }}',
              "  int16_t MinVersion() const override { return kMinVersion; }",
              "  int16_t MaxVersion() const override { return kMaxVersion; }",
              "  int16_t FlexibleFrom() const override { return kFlexibleFrom; }",
              "  [[nodiscard]] vt::core::Error AppendTo(std::string& dst) const override;",
              f"  bool operator==(const {cls}& o) const;"]
        if d.kind == "request":
            k = d.api_key
            h.append("  std::unique_ptr<::kafkaproto::Response> ResponseKind() const override;")
            if k in ADMIN_KEYS:
                h.append("  bool IsAdminRequest() const override { return true; }")
            if k in GROUP_KEYS:
                h.append("  bool IsGroupCoordinatorRequest() const override { return true; }")
            if k in TXN_KEYS:
                h.append("  bool IsTxnCoordinatorRequest() const override { return true; }")
            tf = find_top(d, TIMEOUT_FIELDS) if k in TIMEOUT_KEYS else None
            if tf is not None:
                h.append("  std::optional<int32_t> BrokerTimeoutMillis() const override {")
                h.append(f"    int16_t v = version_;")
                h.append("    (void)v;")
                h.append(f"    if ({e.c(tf.versions)}) return {tf.name};")
                h.append("    return std::nullopt;")
                h.append("  }")
                h.append(f"  void SetBrokerTimeoutMillis(int32_t ms) override {{ {tf.name} = ms; }}")
        else:
            h.append("  std::unique_ptr<::kafkaproto::Request> RequestKind() const override;")
            tf = find_top(d, THROTTLE_FIELDS)
            after = throttle_after(d.api_key)
            if tf is not None and after >= 0:
                h.append(f"  int16_t ThrottleAfterResponseFrom() const override {{ return {after}; }}")
                h.append("  std::optional<int32_t> ThrottleMillis() const override {")
                h.append("    int16_t v = version_;")
                h.append("    (void)v;")
                h.append(f"    if ({e.c(tf.versions)}) return {tf.name};")
                h.append("    return std::nullopt;")
                h.append("  }")
        h += [" protected:",
              "  void ReadBody(::zolvane::kbin::Reader& r, const ::kafkaproto::DecodeMode& mode) override;",
              "};", ""]
        for s in d.order:
            cc += e.struct_defs(s, f"{cls}::")
        cc += [f"vt::core::Error {cls}::AppendTo(std::string& dst) const {{",
               "  if (vt::core::Error err = CheckVersion(\"encoding\")) return err;",
               "  const int16_t v = version_;", "  (void)v;", "  const size_t start = dst.size();",
               "  ::kafkaproto::wire::EncodeStatus st;"]
        cc += e.gen_append_body(d.fields)
        cc += ["  return FinishAppend(dst, start, st);", "}", "",
               f"void {cls}::ReadBody(::zolvane::kbin::Reader& r, const ::kafkaproto::DecodeMode& mode) {{",
               "  const int16_t v = version_;", "  (void)v;", "  (void)mode;"]
        cc += e.gen_read_body(d.fields)
        cc += ["}", "", f"bool {cls}::operator==(const {cls}& o) const {{",
               f"  return version_ == o.version_ && {e.eq_expr(d.fields)};", "}", ""]
        if d.kind == "request" and partner_stem is not None:
            cc += [f"std::unique_ptr<::kafkaproto::Response> {cls}::ResponseKind() const {{",
                   "  auto r = std::make_unique<ResponseType>();", "  r->SetVersion(version_);",
                   "  return r;", "}", ""]
        elif d.kind == "request":
            cc += [f"std::unique_ptr<::kafkaproto::Response> {cls}::ResponseKind() const {{",
                   "  auto r = NewResponse(kKey);", "  if (r) r->SetVersion(version_);",
                   "  return r;", "}", ""]
        else:
            cc += [f"std::unique_ptr<::kafkaproto::Request> {cls}::RequestKind() const {{",
                   "  auto r = NewRequest(kKey);", "  if (r) r->SetVersion(version_);",
                   "  return r;", "}", ""]
    elif d.kind == "data":
        # A versioned record outside the request/response frame (member metadata and the like).
        h.append(f"struct {cls} {{")
        for s in d.order:
            h += e.struct_decl(s, "  ")
            h.append("")
        h += e.member_decls(d.fields, "  ")
        h += [f"  static constexpr int16_t kMinVersion = {d.vmin};",
              f"  static constexpr int16_t kMaxVersion = {d.vmax};",
              f"  static constexpr int16_t kFlexibleFrom = {d.flex_from};",
              "  // Appends the record at version v; a version outside the range or a value it",
              "  // cannot carry is an error, and dst is then left as it was.",
              "  [[nodiscard]] vt::core::Error AppendTo(std::string& dst, int16_t v) const;",
              "  void Append(std::string& dst, int16_t v, ::kafkaproto::wire::EncodeStatus& st) const;",
              "  void Read(::zolvane::kbin::Reader& r, int16_t v, const ::kafkaproto::DecodeMode& mode);",
              "  // The fewest bytes an encoding at version v takes.",
              "  static size_t MinSize(int16_t v);",
              f"  bool operator==(const {cls}& o) const;", "};", ""]
        for s in d.order:
            cc += e.struct_defs(s, f"{cls}::")
        top = Struct(cls, d.fields)
        top.cpp = cls
        cc += e.struct_defs(top, "")
        cc += [f"vt::core::Error {cls}::AppendTo(std::string& dst, int16_t v) const {{",
               "  if (v < kMinVersion || v > kMaxVersion) {",
               f'    return ::kafkaproto::wire::UnknownVersion("{cls}", "encoding", v, kMinVersion, '
               "kMaxVersion);", "  }", "  const size_t start = dst.size();",
               "  ::kafkaproto::wire::EncodeStatus st;", "  Append(dst, v, st);",
               f'  return ::kafkaproto::wire::FinishAppend("{cls}", v, dst, start, st);', "}", ""]
    else:
        h.append("// Headers are written by hand (kafkaproto/header.h).")
    h += [f"}}  // namespace {ns}", ""]
    cc += [f"}}  // namespace {ns}", ""]
    return "\n".join(h), "\n".join(cc)


# ---------------------------------------------------------------------------------------------
# Round-trip test emission


def gen_test(d, ns, include_dir, stem):
    out = ["// Generated from " + os.path.basename(d.path) + "; do not edit.",
           f'#include "{include_dir}/{stem}.h"', "", "#include <gtest/gtest.h>", "",
           '#include "kafkaproto/testing/roundtrip.h"', "", f"namespace {ns} {{", "namespace {",
           "", "using ::kafkaproto::testing::Rng;", ""]
    if d.kind not in ("request", "response", "data"):
        out += ["}  // namespace", f"}}  // namespace {ns}", ""]
        return "\n".join(out)
    e = Emitter(d)
    cls = d.name

    def rnd_scalar(base, target, ind):
        if base in INTS or base == "float64" or base == "bool" or base == "uuid":
            return [f"{ind}{target} = g.Value<{PRIMITIVES[base]}>();"]
        if base == "string":
            return [f"{ind}{target} = g.String();"]
        return [f"{ind}{target} = g.RandomBytes();"]

    def populate_field(f, target, ind):
        nc = e.c(f.nullable)
        lines = []
        if f.optional:
            lines.append(f"{ind}if (({nc}) && g.OneIn(4)) {{")
            lines.append(f"{ind}  {target} = std::nullopt;")
            lines.append(f"{ind}}} else {{")
            lines.append(f"{ind}  {target}.emplace();")
            inner = f"(*{target})"
            ind2 = ind + "  "
        else:
            inner = target
            ind2 = ind
        if f.is_array:
            lines.append(f"{ind2}{inner}.clear();")
            lines.append(f"{ind2}for (int n = depth < 3 ? g.Below(3) : 0; n > 0; --n) {{")
            if f.struct:
                lines.append(f"{ind2}  Populate({inner}.emplace_back(), v, g, depth + 1);")
            else:
                lines.append(f"{ind2}  {inner}.emplace_back();")
                lines += rnd_scalar(f.base, f"{inner}.back()", ind2 + "  ")
            lines.append(f"{ind2}}}")
        elif f.struct:
            lines.append(f"{ind2}Populate({inner}, v, g, depth + 1);")
        else:
            lines += rnd_scalar(f.base, inner, ind2)
        if f.optional:
            lines.append(f"{ind}}}")
        return lines

    def populate_fn(sname, qual, fields):
        lines = [f"[[maybe_unused]] void Populate({qual}& m, int16_t v, Rng& g, int depth) {{",
                 "  (void)v;", "  (void)depth;"]
        for f in fields:
            cond = e.c(f.versions)
            if cond == "false":
                continue
            lines.append(f"  if ({cond}) {{")
            if f.tag is not None:
                lines.append("    if (!g.OneIn(3)) {")
                lines += populate_field(f, "m." + f.name, "      ")
                lines.append("    }")
            else:
                lines += populate_field(f, "m." + f.name, "    ")
            lines.append("  }")
        if e.c(d.flex) != "false":
            lines.append(f"  if (({e.c(d.flex)}) && g.OneIn(4)) g.UnknownTag(m.unknown_tags, "
                         f"{max([f.tag for f in fields if f.tag is not None], default=-1) + 1}u);")
        lines.append("}")
        lines.append("")
        return lines

    def minimal_fn(qual, fields):
        """Sets every field to its shortest encoding: null where the version allows it, else
        empty; with depth >= 0 arrays get two such elements (until depth 3), else none. Tagged
        fields stay at their defaults, which are not written."""
        lines = [f"[[maybe_unused]] void Minimal({qual}& m, int16_t v, int depth) {{",
                 "  (void)m;", "  (void)v;", "  (void)depth;"]
        for f in fields:
            cond = e.c(f.versions)
            if f.tag is not None or cond == "false":
                continue
            t = "m." + f.name
            lines.append(f"  if ({cond}) {{")
            if f.optional:
                lines.append(f"    if ({e.c(f.nullable)}) {{")
                lines.append(f"      {t} = std::nullopt;")
                lines.append("    } else {")
                lines.append(f"      {t}.emplace();")
                t = f"(*{t})"
                ind = "      "
            else:
                ind = "    "
            if f.is_array:
                lines.append(f"{ind}{t}.clear();")
                lines.append(f"{ind}for (int n = depth >= 0 && depth < 3 ? 2 : 0; n > 0; --n) {{")
                if f.struct:
                    lines.append(f"{ind}  Minimal({t}.emplace_back(), v, depth + 1);")
                else:
                    lines.append(f"{ind}  {t}.emplace_back();")
                lines.append(f"{ind}}}")
            elif f.struct:
                lines.append(f"{ind}Minimal({t}, v, depth < 0 ? depth : depth + 1);")
            elif f.base in ("string", "bytes", "records"):
                lines.append(f"{ind}{t} = {{}};")
            if f.optional:
                lines.append("    }")
            lines.append("  }")
        lines += ["}", ""]
        return lines

    # Forward declarations, then definitions: structs may nest in any order.
    for s in d.order:
        out.append(f"void Populate({cls}::{s.cpp}& m, int16_t v, Rng& g, int depth);")
        out.append(f"void Minimal({cls}::{s.cpp}& m, int16_t v, int depth);")
    out.append("")
    for s in d.order:
        out += populate_fn(s.cpp, f"{cls}::{s.cpp}", s.fields)
        out += minimal_fn(f"{cls}::{s.cpp}", s.fields)
    out += populate_fn(cls, cls, d.fields)
    out += minimal_fn(cls, d.fields)
    # The minimal sizes the decoders bound counts by are exactly what the shortest elements
    # take: larger would refuse valid input, smaller would let counts ask for too much.
    structs = list(d.order) + ([Struct(cls, d.fields)] if d.kind == "data" else [])
    if structs:
        out += [f"TEST(GeneratedMinSize, {cls}) {{",
                f"  for (int16_t v = {cls}::kMinVersion; v <= {cls}::kMaxVersion; ++v) {{"]
        for s in structs:
            q = cls if s.name == cls and d.kind == "data" else f"{cls}::{s.cpp}"
            out += ["    {", f"      {q} m;", "      Minimal(m, v, -1);", "      std::string enc;",
                    "      ::kafkaproto::wire::EncodeStatus st;", "      m.Append(enc, v, st);",
                    "      ASSERT_TRUE(st.ok());",
                    f'      EXPECT_EQ(enc.size(), {q}::MinSize(v)) << "{s.name} v" << v;', "    }"]
        out += ["  }", "}", ""]
    arrays = [f for f in d.fields if f.is_array and f.tag is None and e.c(f.versions) != "false"]
    if d.kind in ("request", "response") and arrays:
        out += [f"TEST(GeneratedCountBound, {cls}) {{",
                f"  for (int16_t v = {cls}::kMinVersion; v <= {cls}::kMaxVersion; ++v) {{"]
        for f in arrays:
            vec = "(*m." + f.name + ")" if f.optional else "m." + f.name
            add = (f"Minimal({vec}.emplace_back(), v, -1);" if f.struct
                   else f"{vec}.emplace_back();")
            out += [f"    if ({e.c(f.versions)}) {{", f"      {cls} m;", "      m.SetVersion(v);",
                    "      Minimal(m, v, -1);"]
            if f.optional:
                out.append(f"      m.{f.name}.emplace();")
            out += [f"      {add}", f"      {cls} one = m;", f"      {add}",
                    f'      ::kafkaproto::testing::CheckCountBound(one, m, "{f.json_name}");',
                    "    }"]
        out += ["  }", "}", ""]
    if d.kind in ("request", "response"):
        out += [f"TEST(GeneratedRoundTrip, {cls}) {{",
                f"  for (int16_t v = {cls}::kMinVersion; v <= {cls}::kMaxVersion; ++v) {{",
                "    for (int seed = 0; seed < 4; ++seed) {",
                "      SCOPED_TRACE(::testing::Message() << \"version \" << v << \" seed \" << seed);",
                f"      Rng g(seed * 1000 + v);",
                f"      {cls} m;",
                "      m.SetVersion(v);",
                "      if (seed > 0) Populate(m, v, g, 0);",
                "      ::kafkaproto::testing::CheckRoundTrip(m);",
                "    }",
                "    // Arrays of the shortest elements: counts right at the bound decode.",
                f"    {cls} m;",
                "    m.SetVersion(v);",
                "    Minimal(m, v, 0);",
                "    ::kafkaproto::testing::CheckRoundTrip(m);",
                "  }",
                "}", ""]
    else:
        out += [f"TEST(GeneratedRoundTrip, {cls}) {{",
                f"  for (int16_t v = {cls}::kMinVersion; v <= {cls}::kMaxVersion; ++v) {{",
                "    for (int seed = 0; seed < 4; ++seed) {",
                "      SCOPED_TRACE(::testing::Message() << \"version \" << v << \" seed \" << seed);",
                f"      Rng g(seed * 1000 + v);",
                f"      {cls} m;",
                "      if (seed > 0) Populate(m, v, g, 0);",
                "      ::kafkaproto::testing::CheckDataRoundTrip(m, v);",
                "    }",
                f"    {cls} m;",
                "    Minimal(m, v, 0);",
                "    ::kafkaproto::testing::CheckDataRoundTrip(m, v);",
                "  }",
                "}", ""]
    out += ["}  // namespace", f"}}  // namespace {ns}", ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def stem_of(path):
    return snake(os.path.splitext(os.path.basename(path))[0])


def split_arg(arg):
    """A definition argument: STEM=PATH (the build names the outputs) or PATH."""
    if "=" in arg:
        stem, path = arg.split("=", 1)
        return stem, path
    return stem_of(arg), arg


def load(path):
    try:
        return Def(path)
    except DefError as e:
        print(f"{path}: error: {e}", file=sys.stderr)
        sys.exit(1)


def cmd_message(args):
    stem, path = split_arg(args.defs[0])
    d = load(path)
    try:
        h, cc = gen_message(d, args.ns, args.include_dir, stem)
        t = gen_test(d, args.ns, args.include_dir, stem)
    except DefError as e:
        print(f"{d.path}: error: {e}", file=sys.stderr)
        sys.exit(1)
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, stem + ".h"), h)
    write_if_changed(os.path.join(args.out, stem + ".cc"), cc)
    write_if_changed(os.path.join(args.out, stem + "_test.cc"), t)


def cmd_registry(args):
    pairs = [split_arg(a) for a in args.defs]
    defs = [load(p) for _, p in pairs]
    stems = {d.path: st for (st, _), d in zip(pairs, defs)}
    reqs, resps = {}, {}
    for d in defs:
        table = reqs if d.kind == "request" else resps if d.kind == "response" else None
        if table is None:
            continue
        if d.api_key in table:
            print(f"{d.path}: error: API key {d.api_key} {d.kind} also defined in "
                  f"{table[d.api_key].path}", file=sys.stderr)
            sys.exit(1)
        table[d.api_key] = d
    for k in sorted(set(reqs) & set(resps)):
        a, b = reqs[k], resps[k]
        if (a.vmin, a.vmax) != (b.vmin, b.vmax):
            print(f"{b.path}: error: validVersions {b.vmin}-{b.vmax} differ from the request's "
                  f"{a.vmin}-{a.vmax}", file=sys.stderr)
            sys.exit(1)
    inc = args.include_dir
    hdrs = sorted(stems[d.path] for d in defs)
    mh = ["// Generated; do not edit.", "#pragma once", ""]
    mh += [f'#include "{inc}/{s}.h"' for s in hdrs]
    mh += [f'#include "{inc}/registry.h"', ""]
    rh = ["// Generated; do not edit.", "#pragma once", "", "#include <cstdint>", "#include <memory>",
          "#include <string_view>", "#include <vector>", "", '#include "kafkaproto/message.h"', "",
          f"namespace {args.ns} {{", "",
          "// A new request or response of the key with default field values, at its lowest",
          "// version; nullptr for a key without a definition.",
          "std::unique_ptr<::kafkaproto::Request> NewRequest(int16_t key);",
          "std::unique_ptr<::kafkaproto::Response> NewResponse(int16_t key);",
          "// The key's name (\"Metadata\"); empty for an unknown key.",
          "std::string_view NameForKey(int16_t key);",
          "// The first version of the key's responses from which the broker throttles after",
          "// sending the response instead of holding it back: the version the 2.0 release raised",
          "// the key to, 0 for keys added later, -1 for keys whose responses carry no throttle time",
          "// and for unknown keys.",
          "int16_t ThrottleAfterVersion(int16_t key);",
          "// Every key with a request definition, ascending.",
          "const std::vector<int16_t>& RequestKeys();",
          "// The request header version of a key at a version: 2 from the key's first flexible",
          "// version on, 0 for ControlledShutdown v0, 1 otherwise (and for unknown keys).",
          "int16_t RequestHeaderVersion(int16_t key, int16_t version);",
          "// The response header version: 1 from the first flexible version, except ApiVersions,",
          "// whose response header is always version 0.",
          "int16_t ResponseHeaderVersion(int16_t key, int16_t version);",
          "", f"}}  // namespace {args.ns}", ""]
    rc = ["// Generated; do not edit.", f'#include "{inc}/registry.h"', ""]
    rc += [f'#include "{inc}/{s}.h"' for s in hdrs]
    rc += ["", f"namespace {args.ns} {{", "",
           "std::unique_ptr<::kafkaproto::Request> NewRequest(int16_t key) {",
           "  switch (key) {"]
    for k in sorted(reqs):
        d = reqs[k]
        rc += [f"    case {k}: {{", f"      auto m = std::make_unique<{d.name}>();",
               f"      m->SetVersion({d.vmin});", "      return m;", "    }"]
    rc += ["    default:", "      return nullptr;", "  }", "}", "",
           "std::unique_ptr<::kafkaproto::Response> NewResponse(int16_t key) {", "  switch (key) {"]
    for k in sorted(resps):
        d = resps[k]
        rc += [f"    case {k}: {{", f"      auto m = std::make_unique<{d.name}>();",
               f"      m->SetVersion({d.vmin});", "      return m;", "    }"]
    rc += ["    default:", "      return nullptr;", "  }", "}", "",
           "std::string_view NameForKey(int16_t key) {", "  switch (key) {"]
    names = {}
    for k, d in list(reqs.items()) + list(resps.items()):
        names.setdefault(k, api_name(d))
    for k in sorted(names):
        rc.append(f'    case {k}: return "{names[k]}";')
    rc += ["    default: return {};", "  }", "}", "",
           "int16_t ThrottleAfterVersion(int16_t key) {", "  switch (key) {"]
    for k in sorted(set(reqs) | set(resps)):
        if throttle_after(k) >= 0:
            rc.append(f"    case {k}: return {throttle_after(k)};")
    rc += ["    default: return -1;", "  }", "}", "",
           "const std::vector<int16_t>& RequestKeys() {",
           "  static const std::vector<int16_t> keys = {" + ", ".join(str(k) for k in sorted(reqs)) + "};",
           "  return keys;", "}", "",
           "int16_t RequestHeaderVersion(int16_t key, int16_t version) {",
           "  if (key == 7 && version == 0) return 0;", "  switch (key) {"]
    for k in sorted(reqs):
        if reqs[k].flex_from >= 0:
            rc.append(f"    case {k}: return version >= {reqs[k].flex_from} ? 2 : 1;")
    rc += ["    default: return 1;", "  }", "}", "",
           "int16_t ResponseHeaderVersion(int16_t key, int16_t version) {",
           "  if (key == 18) return 0;", "  switch (key) {"]
    for k in sorted(resps):
        if resps[k].flex_from >= 0:
            rc.append(f"    case {k}: return version >= {resps[k].flex_from} ? 1 : 0;")
    rc += ["    default: return 0;", "  }", "}", "", f"}}  // namespace {args.ns}", ""]
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, "messages.h"), "\n".join(mh))
    write_if_changed(os.path.join(args.out, "registry.h"), "\n".join(rh))
    write_if_changed(os.path.join(args.out, "registry.cc"), "\n".join(rc))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["message", "registry"])
    p.add_argument("--ns", required=True)
    p.add_argument("--include-dir", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("defs", nargs="*")
    args = p.parse_intermixed_args()
    if args.command == "message":
        if len(args.defs) != 1:
            p.error("message takes one definition file")
        cmd_message(args)
    else:
        cmd_registry(args)


if __name__ == "__main__":
    main()
