#ifndef TEST_DATAPOINT_TYPES_H
#define TEST_DATAPOINT_TYPES_H

#include <QString>

namespace test {

// The one datapoint type the tests take for unknown: main type 4 has no row in
// the types' table. A test that needs an unknown type names this, so a new row
// changes this line (and the fixture knx_bad_field.json) only.
inline QString unknownDpt() { return QStringLiteral("4.001"); }

} // namespace test

#endif
