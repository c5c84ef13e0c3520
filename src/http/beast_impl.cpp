// The one translation unit that holds the compiled code of Boost.Beast and
// Boost.Asio; every other source of the module uses their headers only, with
// separate compilation switched on for the whole library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
