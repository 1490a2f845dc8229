/*
 * Runs `openssl s_server` as a child whose output comes back through a pipe. The constructor
 * returns only once the server has announced its port, which is read from that output and then
 * used by url(). The destructor ends the child before it joins the output reader.
 */
#include "tests/support/openssl_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/tied_process.h"
#include "tests/support/wait.h"

namespace brevanto::test {

OpensslServer::OpensslServer(const TestCredential& credential, const std::filesystem::path& folder,
                             const std::vector<std::string>& extra_arguments) {
  std::vector<std::string> arguments = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                        "-cert", credential.cert_file.string(),
                                        "-cert_chain", credential.chain_file.string(),
                                        "-key", credential.key_file.string(), "-HTTP"};
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ProgramStart how;
  how.arguments = arguments;
  how.dup(out[1], STDOUT_FILENO)
      .dup(out[1], STDERR_FILENO)
      .open(STDIN_FILENO, "/dev/null", O_RDONLY);
  how.working_dir = folder;
  const int spawned = start_tied(how, pid_);
  // A write end left open here would keep the pipe from reaching end of file after the server
  // ends.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start openssl s_server");
  }
  output_.read(out[0]);

  const std::string marker = "ACCEPT 127.0.0.1:";
  // The newline must have arrived too, or a port such as 43817 could be read as 43 from a partial
  // line.
  auto listening = [&](const std::string& text) {
    std::size_t at = text.find(marker);
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  };
  if (!output_.wait(listening)) {
    std::string text = output_.text();
    // A constructor that throws gets no destructor call, so the child is ended here, after its
    // output was saved for the message.
    stop();
    throw std::runtime_error("openssl s_server did not start: " + text);
  }
  const std::string text = output_.text();
  port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.find(marker) + marker.size())));
}

OpensslServer::~OpensslServer() { stop(); }

void OpensslServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  output_.join();
}

std::string OpensslServer::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

std::string OpensslServer::output() const { return output_.text(); }

}  // namespace brevanto::test
