/a/, /x/ { print NR ": " $0 ; next }
!/b/ { if (length > 2) exit 3; else { do { i++ } while (i < 5) } }
BEGIN { RS = ""; getline; print NF; x = 1 ? "t" : "f"; print (1, 2) in arr, index("hay", "a"), toupper(x) }
