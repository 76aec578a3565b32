#!/bin/sh
# The stand-in's import check on a fixture: it exits 1 and reports the circle
# (one leg of it a require inside a function) and the require of a missing
# file, and nothing else (a require in a comment is no import).
#   import_check_test.sh CHECK FIXTURE_DIR
out=$(node "$1" "$2" 2>&1)
status=$?
expected="c.js:4: './gone' names no file
import circle: a.js -> b.js -> a.js"
if [ "$status" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "expected exit 1 and:"
  echo "$expected"
  echo "got exit $status and:"
  echo "$out"
  exit 1
fi
