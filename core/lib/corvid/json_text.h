#pragma once

#include <QString>

namespace corvid {

// The content of a JSON string: quotes, backslashes and control characters escaped,
// everything else as it is.
QString json_escape(const QString& text);

} // namespace corvid
