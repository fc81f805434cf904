/*
 * Builds a TLS server context straight from an issued certificate's in-memory PEM strings, so no
 * key or certificate file is written.
 */
#include "support/tls_server.hpp"

#include <boost/asio/buffer.hpp>

namespace plumtide::test {

boost::asio::ssl::context server_tls_context(const IssuedCertificate& certificate) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    context.use_certificate_chain(boost::asio::buffer(certificate.certificate_pem));
    context.use_private_key(boost::asio::buffer(certificate.private_key_pem),
                            boost::asio::ssl::context::pem);
    return context;
}

}  // namespace plumtide::test
