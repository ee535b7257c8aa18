// Beast's non-template code (parsers, WebSocket framing, deflate, SHA-1, base64), compiled once for the whole
// program (BOOST_BEAST_SEPARATE_COMPILATION is defined for every target: cmake/deps.cmake).
#include <boost/beast/src.hpp>
