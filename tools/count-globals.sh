#!/usr/bin/env bash
# The shared mutable state of the suite, read from a build: every mutable
# object (in .bss, .data, .tbss or .tdata; constant tables, which the
# compiler puts into read-only sections, are not counted) of the static
# libraries of the layers core, numeric, scan, model and crystal and of the
# programs' object files, per layer and per kind:
#   ns ext     namespace scope (or a static class member), external linkage
#   ns file    namespace scope, file-local (anonymous namespace or static)
#   ns tl      namespace scope, thread_local
#   fn static  function-local static
#   fn tl      function-local thread_local
# Beside them: the non-const extern variables declared in the headers of each
# layer, and the process-ending calls of the library layers
# (tools/check-exits.sh).
#
#   tools/count-globals.sh <build-dir>
#       the table of counts
#   tools/count-globals.sh --list <build-dir>
#       every object: layer, kind, file and name
#   tools/count-globals.sh --check [--allow <file>] <build-dir>
#       fails on an object of the libraries that is not on the allow-list
#       (tools/globals.allow), naming it and what to do
#   tools/count-globals.sh --allow-lines <build-dir>
#       the objects of the libraries as lines of the allow-list
#   tools/count-globals.sh --stale [--allow <file>] <build-dir>
#       the lines of the allow-list that name no object of this build
#
# Names are demangled and reduced so that they read alike on every compiler
# and sanitizer: "(anonymous namespace)::", parameter types, qualifiers and
# ABI tags are left out ("core::errmsg()::buffer"); guard variables, virtual
# tables, type information, string literals and the objects a compiler or a
# sanitizer adds are no objects of the suite and are left out. The objects
# are read from the build folder's src/<layer>/*.a and src/programs/<program>/
# (its archives, and the object files of its program); a program the build
# did not make is missing from the counts.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
mode=table
allow="$here/globals.allow"
src="$here/../src"
build=""
usage() {
  echo "usage: $0 [--list | --check | --allow-lines | --stale] [--allow <file>] [--src <dir>] <build-dir>" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --list) mode=list ;;
    --check) mode=check ;;
    --allow-lines) mode=allowlines ;;
    --stale) mode=stale ;;
    --allow) [ $# -ge 2 ] || usage; allow=$2; shift ;;
    --src) [ $# -ge 2 ] || usage; src=$2; shift ;;
    -*) usage ;;
    *) [ -z "$build" ] || usage; build=$1 ;;
  esac
  shift
done
[ -n "$build" ] || usage
[ -d "$build/src" ] || { echo "$build is no build folder (no src/ in it)"; exit 2; }
libraries="core numeric scan model crystal"

# The inputs, one line each: "<layer> <file prefix> <path>", where the file
# prefix is what the object file's name is put behind (core/, programs/raze/).
inputs() {
  local layer dir prog a o target
  for layer in $libraries; do
    for a in "$build/src/$layer"/*.a; do
      [ -f "$a" ] && echo "$layer $layer/ $a"
    done
  done
  for dir in "$build/src/programs"/*/; do
    [ -d "$dir" ] || continue
    prog=$(basename "$dir")
    for a in "$dir"*.a; do
      [ -f "$a" ] && echo "programs programs/$prog/ $a"
    done
    # Object files of the targets that are no archive of the folder (the
    # program itself): the archives hold the others.
    for o in $(find "$dir"CMakeFiles -name '*.o' 2>/dev/null | sort); do
      target=${o#"$dir"CMakeFiles/}
      target=${target%%.dir/*}
      [ -f "$dir/lib$target.a" ] || echo "programs programs/$prog/ $o"
    done
  done
}

# Every mutable object: "<layer>\t<kind>\t<file>\t<binding>\t<mangled name>".
raw() {
  local layer prefix path
  inputs | while read -r layer prefix path; do
    objdump -t "$path" | awk -v layer="$layer" -v prefix="$prefix" '
      BEGIN { OFS = "\t" }
      / file format / { file = $1; sub(/:$/, "", file); sub(/.*\//, "", file); sub(/\.o$/, "", file); next }
      /^[0-9a-f]+ / {
        addr = $1
        flags = substr($0, length(addr) + 2, 7)
        rest = substr($0, length(addr) + 10)
        tab = index(rest, "\t")
        if (tab == 0) next
        section = substr(rest, 1, tab - 1)
        n = split(substr(rest, tab + 1), w, " ")
        name = w[n]
        # Data objects only: no function, file or section symbol.
        type = substr(flags, 7, 1)
        if ((type != "O" && type != " ") || substr(flags, 6, 1) != " ") next
        if (section !~ /^\.(bss|data|tbss|tdata)($|\.)/ || section ~ /^\.data\.rel\.ro/) next
        # Not objects of the suite: guard variables, virtual tables, type
        # information, labels and literals of the compiler, and the names
        # reserved to the implementation (__...), which the compiler and the
        # sanitizers give what they add (thread-local init guards, global
        # descriptors, unnamed data).
        if (name ~ /^(_ZGV|_ZT[VISTCH]|_ZTh|_ZTv)/) next
        if (name !~ /^[A-Za-z_]/ || name ~ /^(__|DW\.ref\.)/) next
        if (section ~ /asan|tsan|sancov|llvm/) next
        # A compiler that splits an object into its parts or clones it names
        # them <name>.<suffix>: one object.
        sub(/\..*$/, "", name)
        if (seen[prefix file, name]++) next
        tl = section ~ /^\.t(bss|data)/
        fn = name ~ /^_ZZ/
        kind = fn ? (tl ? "fn-tl" : "fn-static") : (tl ? "ns-tl" : (substr(flags, 1, 1) == "l" ? "ns-file" : "ns-ext"))
        print layer, kind, prefix file, substr(flags, 1, 1), name
      }'
  done
}

# The objects with readable names: "<layer>\t<kind>\t<file>\t<name>", an
# object defined in several files (an inline variable) once, in the first.
objects() {
  raw | c++filt | awk -F '\t' '
    BEGIN { OFS = "\t" }
    # The name without the parameter lists of the functions it is local to
    # (each becomes "()"), their qualifiers, ABI tags and anonymous
    # namespaces.
    function reduce(s,    out, i, c, depth, j) {
      gsub(/\(anonymous namespace\)::/, "", s)
      gsub(/\[abi:[^]]*\]/, "", s)
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c != "(") { out = out c; continue }
        depth = 0
        for (j = i; j <= length(s); j++) {
          if (substr(s, j, 1) == "(") depth++
          else if (substr(s, j, 1) == ")" && --depth == 0) break
        }
        out = out "()"
        i = j
        while (match(substr(s, i + 1), /^ ?(const|volatile|&&|&)/)) i += RLENGTH
      }
      return out
    }
    {
      name = reduce($5)
      if ($4 != "l") { key = $1 "\t" name; if (key in seen) next; seen[key] = 1 }
      print $1, $2, $3, name
    }' | sort -t "$(printf '\t')" -k1,1 -k3,3 -k4,4
}

# Non-const extern variables declared in the headers under src/<layer>:
# "<layer>\t<header>\t<count>\t<names>" per declaration.
externs() {
  local layer files
  for layer in $libraries programs; do
    [ -d "$src/$layer" ] || continue
    mapfile -t files < <(cd "$src" && find "$layer" -type f \( -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) | sort)
    [ ${#files[@]} -gt 0 ] || continue
    (cd "$src" && awk -v layer="$layer" '
      BEGIN { OFS = "\t" }
      FNR == 1 { block = 0; decl = "" }
      {
        line = $0
        if (block) { if (!sub(/.*\*\//, "", line)) next; block = 0 }
        gsub(/\/\*.*\*\//, " ", line)
        if (sub(/\/\*.*/, "", line)) block = 1
        sub(/\/\/.*/, "", line)
        if (decl == "" && line !~ /^[ \t]*extern[ \t]/) next
        decl = decl " " line
        if (decl !~ /;/) next
        d = decl; decl = ""
        sub(/;.*/, "", d)
        if (d ~ /extern[ \t]*"/ || d ~ /extern[ \t]+template/) next
        sub(/^[ \t]*extern[ \t]+/, "", d)
        gsub(/\[\[[^]]*\]\]/, " ", d)
        gsub(/(^|[ \t])(thread_local|inline|static|alignas\([^)]*\))[ \t]/, " ", d)
        gsub(/\[[^]]*\]/, "", d)
        n = 0; names = ""
        if (d ~ /\(/) {
          # A pointer to a function is a variable; a function is not.
          if (d !~ /\([ \t]*\*/) next
          if (d !~ /\*[ \t]*const[ \t]*[A-Za-z_]/) {
            n = 1
            names = d; sub(/^[^(]*\([ \t]*\*[ \t]*/, "", names); sub(/[^A-Za-z_0-9].*/, "", names)
          }
        } else {
          # The declarators, split at the commas outside <>.
          k = 0; depth = 0; piece = ""
          for (i = 1; i <= length(d); i++) {
            c = substr(d, i, 1)
            if (c == "<") depth++
            if (c == ">") depth--
            if (c == "," && depth == 0) { part[++k] = piece; piece = ""; continue }
            piece = piece c
          }
          part[++k] = piece
          # The type: the first declarator up to its first * or &, or up to
          # its name.
          base = part[1]
          if (match(base, /[*&]/)) base = substr(base, 1, RSTART - 1)
          else sub(/[A-Za-z_][A-Za-z_0-9]*[ \t]*(=.*)?$/, "", base)
          constbase = base ~ /(^|[^A-Za-z_0-9])(const|constexpr)([^A-Za-z_0-9]|$)/
          for (j = 1; j <= k; j++) {
            p = part[j]
            sub(/=.*/, "", p)
            sub(/[ \t]+$/, "", p)
            match(p, /[A-Za-z_][A-Za-z_0-9]*$/)
            name = substr(p, RSTART)
            p = substr(p, 1, RSTART - 1)
            if (j == 1) p = substr(p, length(base) + 1)
            if (p ~ /\*/ ? p !~ /\*[ \t]*const[ \t]*$/ : !constbase) { n++; names = names (names == "" ? "" : " ") name }
          }
        }
        if (n > 0) print layer, FILENAME, n, names
      }' "${files[@]}")
  done
}

case $mode in
  list)
    objects | awk -F '\t' '{ printf "%-9s %-10s %-36s %s\n", $1, $2, $3, $4 }'
    externs | awk -F '\t' '{ n = split($4, v, " "); for (i = 1; i <= n; i++) printf "%-9s %-10s %-36s %s\n", $1, "extern", $2, v[i] }'
    ;;
  allowlines)
    objects | awk -F '\t' '$1 != "programs" { print $3 " " $4 }'
    ;;
  check | stale)
    [ -f "$allow" ] || { echo "no allow-list $allow"; exit 1; }
    for layer in $libraries; do
      ls "$build/src/$layer"/*.a >/dev/null 2>&1 ||
        { echo "$build has no library of the layer $layer: build it first"; exit 1; }
    done
    objects | awk -F '\t' -v allowfile="$allow" -v mode="$mode" '
      BEGIN {
        group = ""
        while ((getline line < allowfile) > 0) {
          lineno++
          if (line ~ /^[ \t]*$/) continue
          if (line ~ /^#/) {
            if (line ~ /^# \[(transitional|justified)\] [^ ]/) group = line
            continue
          }
          if (group == "") {
            printf "%s:%d: \"%s\" is in no group; every line stands under a comment\n", allowfile, lineno, line
            printf "\"# [transitional] ...\" or \"# [justified] ...\" that says why it is there\n"
            bad = 1
          }
          sub(/[ \t]+$/, "", line)
          split(line, f, " ")
          name = substr(line, length(f[1]) + 2)
          sub(/^[ \t]+/, "", name)
          allowed[f[1] " " name] = lineno
        }
      }
      $1 != "programs" {
        key = $3 " " $4
        if (key in allowed) { found[key] = 1; next }
        kind = $2 == "ns-ext" ? "namespace scope, external linkage" : \
               $2 == "ns-file" ? "namespace scope, file-local" : \
               $2 == "ns-tl" ? "namespace scope, thread_local" : \
               $2 == "fn-static" ? "function-local static" : "function-local thread_local"
        missing[++nmissing] = sprintf("  %s: %s (%s)", $3, $4, kind)
      }
      END {
        if (mode == "stale") {
          for (key in allowed) if (!(key in found)) print allowed[key] ": " key | "sort -n"
          exit 0
        }
        if (nmissing > 0) {
          printf "Mutable objects of the library that are not on %s:\n", allowfile
          for (i = 1; i <= nmissing; i++) print missing[i]
          print "State travels through arguments and owned objects: pass it in the object that"
          print "owns it (an argument, or a member of an object the caller owns and hands down)."
          print "Only state that must be process-wide (see the groups of the list) may stay: then"
          print "add the line \"<file> <name>\" as printed above to the list, in a group whose"
          print "comment says in one line why it is there."
          bad = 1
        }
        stale = 0
        for (key in allowed) if (!(key in found)) stale++
        if (stale > 0 && !bad)
          printf "%d %s of %s %s no object of this build (--stale lists them)\n", stale, \
            stale == 1 ? "line" : "lines", allowfile, stale == 1 ? "names" : "name"
        exit bad
      }'
    ;;
  table)
    objs=$(objects)
    ext=$(externs)
    exits=$("$here/check-exits.sh" --count --src "$src")
    unbuilt=""
    for dir in "$build/src/programs"/*/; do
      [ -d "$dir" ] || continue
      [ -n "$(find "$dir" -name '*.o' -o -name '*.a' | head -n 1)" ] ||
        unbuilt="${unbuilt:+$unbuilt, }$(basename "$dir")"
    done
    awk -F '\t' -v ext="$ext" -v exits="$exits" -v unbuilt="$unbuilt" '
      BEGIN {
        nk = split("ns-ext ns-file ns-tl fn-static fn-tl", kinds, " ")
        nl = split("core numeric scan model crystal programs", layers, " ")
        split("6 7 5 9 5", width, " ")
      }
      { count[$1, $2]++ }
      END {
        print "Mutable objects (.bss, .data, .tbss, .tdata; constant tables excluded)"
        printf "| %-10s | %6s | %7s | %5s | %9s | %5s | %5s |\n", "layer", "ns ext", "ns file", "ns tl", "fn static", "fn tl", "total"
        printf "|------------|-------:|--------:|------:|----------:|------:|------:|\n"
        for (l = 1; l <= nl; l++) {
          row(layers[l], layers[l])
          if (layers[l] == "crystal") row("libraries", "")
        }
        row("all", "*")
        print ""
        print "Non-const extern variables declared in headers"
        printf "| %-13s | %9s | %12s |\n", "layer", "variables", "declarations"
        printf "|---------------|----------:|-------------:|\n"
        n = split(ext, lines, "\n")
        for (i = 1; i <= n; i++) { split(lines[i], f, "\t"); vars[f[1]] += f[3]; decls[f[1]]++ }
        for (l = 1; l <= nl; l++) {
          printf "| %-13s | %9d | %12d |\n", layers[l], vars[layers[l]], decls[layers[l]]
          if (layers[l] == "crystal")
            printf "| %-13s | %9d | %12d |\n", "model+crystal", vars["model"] + vars["crystal"], decls["model"] + decls["crystal"]
        }
        print ""
        print "Process-ending calls in the library layers, outside the frame (tools/check-exits.sh)"
        printf "| %-10s | %5s |\n", "layer", "calls"
        printf "|------------|------:|\n"
        n = split(exits, lines, "\n"); total = 0
        for (i = 1; i <= n; i++) { split(lines[i], f, " "); printf "| %-10s | %5d |\n", f[1], f[2]; total += f[2] }
        printf "| %-10s | %5d |\n", "libraries", total
        if (unbuilt != "") printf "\nNot built in this build, so not counted: %s\n", unbuilt
      }
      # One row: the layer named, the libraries (""), or all ("*").
      function row(title, which,    k, t, c, l2) {
        t = 0
        printf "| %-10s ", title
        for (k = 1; k <= nk; k++) {
          c = 0
          for (l2 = 1; l2 <= nl; l2++)
            if (which == layers[l2] || which == "*" || (which == "" && layers[l2] != "programs"))
              c += count[layers[l2], kinds[k]]
          printf "| %" width[k] "d ", c
          t += c
        }
        printf "| %5d |\n", t
      }' <<<"$objs"
    ;;
esac
