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


if __name__ == "__main__":
    unittest.main()
