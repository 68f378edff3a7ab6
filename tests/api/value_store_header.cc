// The value store's header is not installed.
#include "natjoin/value_list.h"
