// The one translation unit that holds the compiled Asio and Beast implementation.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
