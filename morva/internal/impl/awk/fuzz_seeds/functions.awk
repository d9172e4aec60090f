function f(a, n,   i, s) { for (i = 1; i <= n; i++) s = s a[i]; return s }
{ n = split($0, parts, /[ ,;]+/); x = f(parts, n); gsub(/[0-9]/, "&&", x); if (match(x, "b+")) print substr(x, RSTART, RLENGTH) }
{ c[$1]++ } END { for (k in c) delete c[k]; while ((getline line) > 0) m++; print native_s("abc", 2), native_v(1, 2, 3) }
