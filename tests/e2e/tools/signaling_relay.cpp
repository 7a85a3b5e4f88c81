// The end-to-end tests' signaling server: the test signaling server, relaying between the
// connections of one room, with a certificate authority of the test's own.
//   signaling_relay certs DIR       writes DIR/ca.pem (trust it through SSL_CERT_FILE) and the
//                                   server's DIR/server.pem and DIR/server-key.pem for "localhost"
//   signaling_relay free-port       prints a port of 127.0.0.1 that nothing listens on now
//   signaling_relay serve DIR PORT  listens on 127.0.0.1:PORT with DIR's certificate until
//                                   SIGTERM or SIGINT
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/signaling_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace {

using calvenmoor::testing::PemPair;
namespace fs = std::filesystem;

int usage() {
  std::cerr << "usage: signaling_relay certs DIR | free-port | serve DIR PORT\n";
  return 2;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

int make_certificates(const fs::path& dir) {
  fs::create_directories(dir);
  calvenmoor::testing::TestCertificateAuthority authority("Calvenmoor End-to-End CA");
  const PemPair server = authority.issue("localhost");
  write_text(dir / "ca.pem", authority.certificate_pem());
  write_text(dir / "server.pem", server.certificate);
  write_text(dir / "server-key.pem", server.private_key);
  return 0;
}

int print_free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;
  return 0;
}

int serve(const fs::path& dir, const std::string& port_text) {
  // Blocked before the server's thread starts, so only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const PemPair certificate{calvenmoor::testing::read_file(dir / "server.pem"),
                            calvenmoor::testing::read_file(dir / "server-key.pem")};
  using calvenmoor::testing::TestSignalingServer;
  TestSignalingServer server(certificate, static_cast<unsigned short>(std::stoi(port_text)),
                             TestSignalingServer::Mode::relay_rooms);
  std::cout << "Listening on 127.0.0.1:" << server.port() << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  std::cout << "Stopped after " << server.connections() << " connections" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "certs" && argc == 3) return make_certificates(argv[2]);
    if (command == "free-port" && argc == 2) return print_free_port();
    if (command == "serve" && argc == 4) return serve(argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::cerr << "signaling_relay: " << error.what() << "\n";
    return 1;
  }
  return usage();
}
