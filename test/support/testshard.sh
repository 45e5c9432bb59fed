#!/usr/bin/env bash
# testshard.sh <index> <count> <program> [arguments...]
#
# Runs one share of a GoogleTest program: a set of whole test suites. A suite
# always runs whole and in its own order, in one process, so fixtures shared
# by a suite behave as in an unsharded run. The share is chosen on the
# command line rather than through GoogleTest's shard variables, which child
# processes would inherit: several tests start their own program again to run
# one case, and such a child must run that case whatever share its parent had.
#
# The suites are dealt out longest first, each to the share with the least
# time so far, by the times test/support/suitetimes.txt gives (a suite it
# does not name counts one second); the deal depends only on the program's
# list of suites and that file, so the shares of one program never overlap
# and together run every suite.
set -euo pipefail
index=$1
count=$2
program=$3
shift 3
times=$(dirname "$0")/suitetimes.txt
listing=$("$program" --gtest_list_tests)
# Suite lines start in the first column and their first word ends in "."
# (typed and parameterised suites add a comment after it); anything else the
# program prints first, such as the main's greeting, is no suite.
mapfile -t suites < <(awk '/^[^ ]/ && $1 ~ /\.$/ { print $1 }' <<<"$listing")
# "<seconds> <place in the list> <suite>", longest first, then in list order.
mapfile -t ordered < <(
  printf '%s\n' "${suites[@]}" |
    awk -v times="$times" '
      BEGIN { while ((getline line < times) > 0) { split(line, f, " "); if (f[1] !~ /^#/ && f[2] != "") cost[f[1] "."] = f[2] } }
      NF { print (($1 in cost) ? cost[$1] : 1), NR, $1 }' |
    sort -k1,1nr -k2,2n)
declare -a load
for ((i = 0; i < count; ++i)); do load[i]=0; done
filter=""
for line in "${ordered[@]}"; do
  read -r cost _ suite <<<"$line"
  [ -n "$suite" ] || continue
  least=0
  for ((i = 1; i < count; ++i)); do
    [ "${load[i]}" -ge "${load[least]}" ] || least=$i
  done
  load[least]=$((load[least] + cost))
  [ "$least" -ne "$index" ] || filter+="${filter:+:}${suite}*"
done
if [ -z "$filter" ]; then
  echo "testshard: share $index of $count of $(basename "$program") has no suite"
  exit 0
fi
exec "$program" "--gtest_filter=$filter" "$@"
