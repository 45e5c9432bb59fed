#!/usr/bin/env bash
# testshard.sh <index> <count> <program> [arguments...]
#
# Runs one share of a GoogleTest program: the test suites whose place in the
# program's list, counted from 0, leaves <index> when divided by <count>. A
# suite always runs whole and in its own order, in one process, so fixtures
# shared by a suite behave as in an unsharded run. The share is chosen on the
# command line rather than through GoogleTest's shard variables, which child
# processes would inherit: several tests start their own program again to run
# one case, and such a child must run that case whatever share its parent had.
set -euo pipefail
index=$1
count=$2
program=$3
shift 3
listing=$("$program" --gtest_list_tests)
# Suite lines start in the first column and their first word ends in "."
# (typed and parameterised suites add a comment after it); anything else the
# program prints first, such as the main's greeting, is no suite.
mapfile -t suites < <(awk '/^[^ ]/ && $1 ~ /\.$/ { print $1 }' <<<"$listing")
filter=""
for ((i = index; i < ${#suites[@]}; i += count)); do
  filter+="${filter:+:}${suites[i]}*"
done
if [ -z "$filter" ]; then
  echo "testshard: share $index of $count of $(basename "$program") has no suite"
  exit 0
fi
exec "$program" "--gtest_filter=$filter" "$@"
