// The index checkers of tests/index (btree_check.h, index_check.h), linked
// into the test programs of tests/attributes, whose copy, conversion and
// clear tests hold the keyed files they make against them.
#include "index/support_btree_check.cpp"
#include "index/support_index_check.cpp"
