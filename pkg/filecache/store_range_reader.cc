#include "pkg/filecache/store_range_reader.h"
