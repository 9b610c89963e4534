#pragma once

namespace boost::urls {
class url_view_base;
}

namespace sorvanel::net {

// Which spellings of this machine count as local. Plain http and ws are
// allowed only to a local host, so a secret sent in the clear never leaves
// the machine; some clients accept only the usual spellings of it.
enum class LocalHosts {
  // "localhost" in any letter case, an IPv4 address in 127.0.0.0/8, or ::1.
  any_loopback,
  // "localhost" in any letter case, 127.0.0.1 or ::1: other loopback
  // addresses (127.0.0.2, and 127.1, which RFC 3986 reads as a name) are not.
  usual_names,
  // As usual_names, without the IPv6 loopback.
  usual_ipv4_names,
};

// Whether an address names this machine under `which` rule. The host name
// compares decoded, so "%6Cocalhost" is localhost.
bool is_local_host(const boost::urls::url_view_base& url,
                   LocalHosts which = LocalHosts::any_loopback);

}  // namespace sorvanel::net
