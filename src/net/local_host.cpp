#include "net/local_host.hpp"

#include <boost/url/url_view_base.hpp>

#include "util/text.hpp"

namespace sorvanel::net {

bool is_local_host(const boost::urls::url_view_base& url, LocalHosts which) {
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      return util::ascii_iequals(url.host(), "localhost");
    case boost::urls::host_type::ipv4:
      if (which == LocalHosts::any_loopback) return url.host_ipv4_address().to_bytes()[0] == 127;
      return url.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6:
      return which != LocalHosts::usual_ipv4_names && url.host_ipv6_address().is_loopback();
    default:
      return false;
  }
}

}  // namespace sorvanel::net
