// A probe of the layers' rule, compiled by the layers.* tests
// (tests/CMakeLists.txt), never linked: it includes the one header its case
// names (KORVANE_PROBE_HEADER) in a target that links one library. Not a
// test of the header itself.
#include KORVANE_PROBE_HEADER
