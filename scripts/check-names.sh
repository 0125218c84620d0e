#!/usr/bin/env bash
# Lists functions that carry a public module prefix (Cos_, Medt_, MefcMp4_,
# iTrd_, ...) although they are not public: not declared in any public
# header of sdk/ (a header not named *_int.h) and used in only the one .cpp
# file that defines them, unless scripts/given-names.txt holds the name (a
# name the design gives keeps its spelling). Such a helper should be static
# (or in an anonymous namespace) with a plain name; see CONTRIBUTING.md,
# "Names".
#
#   bash scripts/check-names.sh        # one "file:line name" per offender
#
# Exits 1 when it lists any. Names are found by a plain text search, so a
# definition split unusually over lines can be missed.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t lib_cpp < <(find sdk -path '*/tests' -prune -o -path '*/bench' -prune -o -path '*/fuzz' -prune \
                        -o -name '*.cpp' -print | sort)
# Users: every source, and the tests' headers (a pass function that tests
# drive is shared, not file-local).
mapfile -t all_cpp < <(find sdk app platform \( -name '*.cpp' -o \( -name '*.h' -path '*/tests/*' \) \) 2>/dev/null | sort)
mapfile -t pub_h < <(find sdk app platform -name '*.h' ! -name '*_int.h' ! -path '*/tests/*' \
                       ! -path '*/bench/*' ! -path '*/fuzz/*' 2>/dev/null | sort)

# A definition: at the start of a line, a return type, then Prefix_Name( and
# no ';' on the line. A prefix is a capitalised word or two (i before it
# allowed), then '_'.
def_re='^(static +|inline +)?[A-Za-z_][A-Za-z0-9_:<>]*[ *&]+\**(i?[A-Z][a-z0-9]+([A-Z][a-z0-9]+)?_[A-Za-z0-9_]+)\('

given=$(grep -v '^#' scripts/given-names.txt || true)

found=0
for f in "${lib_cpp[@]}"; do
    while IFS=: read -r line text; do
        [[ "$text" == *";"* ]] && continue
        name=$(sed -E "s/$def_re.*/\\2/" <<<"$text")
        [[ -z "$name" || "$name" == "$text" ]] && continue
        grep -qx -- "$name" <<<"$given" && continue
        if ((${#pub_h[@]})) && grep -qw -- "$name" "${pub_h[@]}"; then continue; fi
        users=$(grep -lw -- "$name" "${all_cpp[@]}" | grep -vx -- "$f" || true)
        [[ -n "$users" ]] && continue
        # An internal header that uses the name beyond declaring it (an
        # inline template of the module) shares it too.
        shared=0
        for h in $(find "$(dirname "$f")" -maxdepth 1 -name '*_int.h'); do
            (( $(grep -cw -- "$name" "$h") > 1 )) && shared=1
        done
        ((shared)) && continue
        echo "$f:$line $name"
        found=1
    done < <(grep -nE "$def_re" "$f" || true)
done
exit $found
