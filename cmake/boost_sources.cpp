// The compiled parts of Asio (with its TLS layer) and Beast, built once for
// every target: each of them is compiled with BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION (cmake/Dependencies.cmake), so their
// headers only declare these functions.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
