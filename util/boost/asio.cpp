// Asio's non-template code, compiled once for the whole program (BOOST_ASIO_SEPARATE_COMPILATION is defined
// for every target: cmake/deps.cmake).
#include <boost/asio/impl/src.hpp>
