// The one translation unit that compiles Asio's TLS layer and Beast.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
