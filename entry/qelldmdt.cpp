// Shared and per-process globals of the data manager.
// (Filled in with the start-up code; kept so the library has a source.)
namespace {
[[maybe_unused]] constexpr int kLayoutPlaceholder = 0;
}
