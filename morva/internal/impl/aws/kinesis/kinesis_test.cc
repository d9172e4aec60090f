#include "morva/internal/impl/aws/kinesis/input.h"
