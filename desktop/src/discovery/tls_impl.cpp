// The compiled implementation of Asio's TLS layer (the rest of Asio and Beast is compiled
// once in qb_base); the one translation unit that holds it.
#include <boost/asio/ssl/impl/src.hpp>
