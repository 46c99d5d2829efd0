// Retry-After: how long an overloaded server asks its clients to stay away.
//
// The header holds whole seconds or an HTTP date. The date comes in the preferred form
// (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") or one of the two obsolete forms HTTP
// recipients still accept ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994").
// Pure: the caller passes the wall clock's now.
#pragma once

#include <optional>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"

namespace movra {

// One of the three HTTP date forms, in UTC; nullopt for anything else (another zone than
// GMT, a day that the month does not have, spaces around it). A two-digit year is the one
// nearest before now + 50 years.
std::optional<Time> parseHttpDate(std::string_view text, const Time& now);

// The wait a reply asks for: only a 429 or a 503 with Retry-After does. Seconds or a date,
// surrounding white space ignored, longer waits cut to cap. No wait (nullopt) for any other
// status, a missing or empty header, 0 seconds, a date not after now, or a value of neither
// form (a negative or fractional number, garbage): the client goes on as without the header.
std::optional<Duration> retryAfterDelay(int status, std::string_view value, const Time& now,
                                        Duration cap);

}  // namespace movra
