// The index checkers of tests/index (btree_check.h, index_check.h), linked
// into the test programs of tests/attributes, whose clear tests hold the
// indexes of cleared keyed files against them.
#include "index/support_btree_check.cpp"
#include "index/support_index_check.cpp"
