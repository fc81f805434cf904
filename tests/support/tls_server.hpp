// The server side of test TLS: a context that presents a certificate issued by a TestCa.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "support/test_ca.hpp"

namespace plumtide::test {

boost::asio::ssl::context server_tls_context(const IssuedCertificate& certificate);

}  // namespace plumtide::test
