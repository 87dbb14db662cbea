// The record-file index checker of tests/index, linked into the record tests.
#include "index/support_index_check.cpp"
