#!/usr/bin/env python3
"""Checks that the generator refuses malformed definitions, naming the file, and accepts the
liberal forms of the published shape (comments, wire-neutral properties)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kafkaproto_gen.py")


def base(**over):
    d = {"apiKey": 3, "type": "request", "name": "MetadataRequest", "validVersions": "0-4",
         "flexibleVersions": "none",
         "fields": [{"name": "Topics", "type": "[]string", "versions": "0+"}]}
    d.update(over)
    return d


class GeneratorTest(unittest.TestCase):
    def run_gen(self, text):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "MetadataRequest.json")
            with open(path, "w") as f:
                f.write(text if isinstance(text, str) else json.dumps(text))
            p = subprocess.run([sys.executable, GEN, "message", "--ns", "t", "--include-dir", "t",
                                "--out", os.path.join(tmp, "out"), path],
                               capture_output=True, text=True)
            return p.returncode, p.stderr, path

    def test_bad_definitions_fail_naming_the_file(self):
        cases = {
            "not json": "{ nope",
            "unknown type": base(fields=[{"name": "A", "type": "int33", "versions": "0+"}]),
            "bad range": base(validVersions="3-x"),
            "open valid range": base(validVersions="0+"),
            "tag outside flexible": base(fields=[{"name": "A", "type": "int32", "versions": "0+",
                                                  "tag": 0, "taggedVersions": "0+"}]),
            "duplicate tag": base(flexibleVersions="0+", fields=[
                {"name": "A", "type": "int32", "versions": "0+", "tag": 0, "taggedVersions": "0+"},
                {"name": "B", "type": "int32", "versions": "0+", "tag": 0, "taggedVersions": "0+"}]),
            "nullable int": base(fields=[{"name": "A", "type": "int32", "versions": "0+",
                                          "nullableVersions": "0+"}]),
            "null default where not nullable": base(fields=[
                {"name": "A", "type": "string", "versions": "0+", "nullableVersions": "2+",
                 "default": "null"}]),
            "default out of range": base(fields=[{"name": "A", "type": "int8", "versions": "0+",
                                                  "default": "300"}]),
            "missing versions": base(fields=[{"name": "A", "type": "int8"}]),
            "unknown struct": base(fields=[{"name": "A", "type": "[]Nowhere", "versions": "0+"}]),
            "request without key": base(apiKey=None),
            "field hides a member": base(fields=[{"name": "ApiKey", "type": "int16",
                                                  "versions": "0+"}]),
            "struct field hides a member": base(fields=[
                {"name": "Topics", "type": "[]Topic", "versions": "0+",
                 "fields": [{"name": "Append", "type": "int8", "versions": "0+"}]}]),
        }
        for name, d in cases.items():
            with self.subTest(name):
                rc, err, path = self.run_gen(d)
                self.assertNotEqual(rc, 0)
                self.assertIn(path, err)
                self.assertIn("error", err)

    def test_liberal_forms_are_accepted(self):
        d = base(fields=[{"name": "Topics", "type": "[]string", "versions": "0+",
                          "about": "x", "entityType": "topicName", "ignorable": True,
                          "zeroCopy": False, "mapKey": True}], listeners=["broker"],
                 latestVersionUnstable=False, someFutureNote="ignored")
        text = "// a leading comment\n" + json.dumps(d, indent=2)
        rc, err, _ = self.run_gen(text)
        self.assertEqual(rc, 0, err)
        self.assertIn("someFutureNote", err)  # reported as a warning

    def test_request_names_its_response(self):
        # Beside its response's definition a request includes the response header and names the
        # type; alone it only declares it. A field called Key keeps its name.
        req = base(fields=[{"name": "Key", "type": "string", "versions": "0+"}])
        resp = base(type="response", name="MetadataResponse",
                    fields=[{"name": "ThrottleTimeMs", "type": "int32", "versions": "0+"}])
        with tempfile.TemporaryDirectory() as tmp:
            rpath = os.path.join(tmp, "MetadataRequest.json")
            with open(rpath, "w") as f:
                json.dump(req, f)
            out = os.path.join(tmp, "out")

            def header():
                p = subprocess.run([sys.executable, GEN, "message", "--ns", "t", "--include-dir",
                                    "t", "--out", out, "metadata_request=" + rpath],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(os.path.join(out, "metadata_request.h")) as f:
                    return f.read()

            alone = header()
            self.assertIn("class MetadataResponse;", alone)
            self.assertNotIn('#include "t/metadata_response.h"', alone)
            self.assertIn("std::string Key{};", alone)
            self.assertIn("using ResponseType = MetadataResponse;", alone)
            with open(os.path.join(tmp, "MetadataResponse.json"), "w") as f:
                json.dump(resp, f)
            paired = header()
            self.assertIn('#include "t/metadata_response.h"', paired)
            self.assertIn("using ResponseType = MetadataResponse;", paired)

    def test_minimal_sizes(self):
        # Per version: fixed widths, the shortest length forms (int16/int32 or compact), one byte
        # for a null struct, nothing for tagged fields but one byte for their count.
        sys.path.insert(0, os.path.dirname(GEN))
        import kafkaproto_gen as g
        d = base(flexibleVersions="2+", fields=[
            {"name": "Topics", "type": "[]Topic", "versions": "0+", "fields": [
                {"name": "Id", "type": "int32", "versions": "0+"},
                {"name": "Name", "type": "string", "versions": "0+"},
                {"name": "Data", "type": "bytes", "versions": "1+"},
                {"name": "Ids", "type": "[]int64", "versions": "0+"},
                {"name": "Leader", "type": "Leader", "versions": "0+", "nullableVersions": "3+",
                 "fields": [{"name": "Epoch", "type": "int64", "versions": "0+"}]},
                {"name": "Hint", "type": "int32", "versions": "2+", "tag": 0,
                 "taggedVersions": "2+"}]}])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "MetadataRequest.json")
            with open(path, "w") as f:
                json.dump(d, f)
            parsed = g.Def(path)
        e = g.Emitter(parsed)
        topic = parsed.structs["Topic"]
        leader = parsed.structs["Leader"]
        self.assertEqual([e.struct_min(leader, v) for v in range(5)], [8, 8, 9, 9, 9])
        # v0: 4 + 2 + 4 + 8; v1 adds int32-length bytes; v2 turns compact and adds the tag
        # count; v3 on, a null leader takes one byte.
        self.assertEqual([e.struct_min(topic, v) for v in range(5)], [18, 22, 17, 9, 9])
        f = next(x for x in parsed.fields if x.name == "Topics")
        self.assertEqual(e.elem_min_expr(f, "v >= 2"), "Topic::MinSize(v)")
        ids = next(x for x in topic.fields if x.name == "Ids")
        self.assertEqual(e.elem_min_expr(ids, "v >= 2"), "8")
        name = next(x for x in topic.fields if x.name == "Name")
        name.struct = None
        self.assertEqual(e.elem_min_expr(name, "v >= 2"), "((v >= 2) ? 1 : 2)")


if __name__ == "__main__":
    unittest.main()
