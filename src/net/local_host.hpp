#pragma once

namespace boost::urls {
class url_view_base;
}

namespace sorvanel::net {

// Whether an address names this machine: the host "localhost" in any letter
// case, an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1. Plain http
// and ws are allowed only to such a host, so a secret sent in the clear never
// leaves the machine.
bool is_local_host(const boost::urls::url_view_base& url);

}  // namespace sorvanel::net
