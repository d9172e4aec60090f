BEGIN { FS = ","; OFS = "-" } NR > 1 && $2 ~ /^[0-9]+$/ { $1 = $1; print NF, $0 } END { printf "%5.2f|%-3s|%c\n", NR / 3, "ab", 65 }
