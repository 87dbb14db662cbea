// The index-file checker of tests/index, linked into the record tests.
#include "index/support_btree_check.cpp"
