# Reads the JSON files that Google Benchmark writes with --benchmark_out and
# prints, for every benchmark and every number of its runs (real_time,
# cpu_time and each counter), a tab-separated line
#   name  field  median  min  max  runs
# over its repetitions (aggregate entries are skipped, since the spread is
# taken from the runs themselves). A benchmark that was skipped with an error
# gives a line "error  name  message" instead.
# The reporter writes one field per line, which is all this relies on.

function unquote(text) {
    sub(/^[ \t]*"/, "", text)
    sub(/",?[ \t]*$/, "", text)
    return text
}

/^ *\{ *$/ { name = ""; type = ""; next }

/^ *"name": / { split($0, parts, /": /); name = unquote(parts[2]); next }

/^ *"run_type": / { split($0, parts, /": /); type = unquote(parts[2]); next }

/^ *"error_message": / {
    split($0, parts, /": /)
    errors[name] = unquote(parts[2])
    next
}

/^ *"[A-Za-z_]+": -?[0-9.]+(e[-+][0-9]+)?,?$/ {
    if (type != "iteration")
        next
    split($0, parts, /": /)
    field = unquote(parts[1])
    if (field ~ /^(family_index|per_family_instance_index|repetitions|repetition_index|threads)$/)
        next
    value = parts[2]
    sub(/,$/, "", value)
    key = name SUBSEP field
    if (!(key in count))
        order[++keys] = key
    values[key, ++count[key]] = value + 0
}

END {
    for (n in errors)
        printf "error\t%s\t%s\n", n, errors[n]
    for (k = 1; k <= keys; k++) {
        key = order[k]
        m = count[key]
        for (i = 1; i <= m; i++)
            sorted[i] = values[key, i]
        for (i = 2; i <= m; i++) {
            v = sorted[i]
            for (j = i - 1; j >= 1 && sorted[j] > v; j--)
                sorted[j + 1] = sorted[j]
            sorted[j + 1] = v
        }
        median = m % 2 ? sorted[(m + 1) / 2] : (sorted[m / 2] + sorted[m / 2 + 1]) / 2
        split(key, names, SUBSEP)
        printf "%s\t%s\t%.6g\t%.6g\t%.6g\t%d\n", names[1], names[2], median, sorted[1], sorted[m], m
    }
}
