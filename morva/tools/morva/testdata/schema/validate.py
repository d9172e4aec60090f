# Checks the schema document against the draft 7 meta-schema, then prints, for each JSON file,
# "valid" or where and by which keyword its most relevant error fails.
import json
import os
import sys

import jsonschema
from jsonschema.exceptions import best_match

schema = json.load(open(sys.argv[1]))
jsonschema.Draft7Validator.check_schema(schema)
validator = jsonschema.Draft7Validator(schema)
for path in sys.argv[2:]:
    err = best_match(validator.iter_errors(json.load(open(path))))
    name = os.path.basename(path)
    if err is None:
        print(f"{name}: valid")
    else:
        where = "/".join(str(p) for p in err.absolute_path)
        print(f"{name}: /{where} {err.validator}")
