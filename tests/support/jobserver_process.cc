/*
 * Launches the job server, learns its address from its first output line and sends it admin
 * requests over HTTP. Start returns an object only once that line has been read and accepted, so
 * URL and Admin are usable from then on.
 */
#include "support/jobserver_process.h"

#include <cstdio>

#include "base/strings.h"
#include "net/http.h"

namespace pellomira::testing {

Result<std::unique_ptr<JobServerProcess>> JobServerProcess::Start(
    const std::string& binary, const std::vector<std::string>& extra_args) {
  // Port 0 lets the system pick a free port, which is why the address must be read back.
  std::vector<std::string> argv = {binary, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto started = Process::Start(Context::Background(), argv, [](std::string_view chunk) {
    std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    return Error{};
  });
  if (!started.ok()) return started.error();
  auto server = std::unique_ptr<JobServerProcess>(new JobServerProcess());
  server->process_ = std::move(started).value();
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    // Reads one byte at a time so that nothing after the first newline is consumed. A read of 0
    // bytes means the output has ended.
    auto n = server->process_->Read(&c, 1);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error::New("job server ended before it listened: " + line);
    line += c;
  }
  const std::string prefix = "listening on ";
  if (!StartsWith(line, prefix)) return Error::New("unexpected first line: " + line);
  server->url_ = Trim(line.substr(prefix.size()));
  return server;
}

AdminAnswer JobServerProcess::Admin(const std::string& method, const std::string& path,
                                    const Json& body) const {
  net::Request req{.method = method, .url = url_ + path, .timeout = std::chrono::seconds(30)};
  if (!body.is_null()) {
    req.body = WriteJson(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = net::Do(Context::Background(), req);
  if (!res.ok()) return {};
  AdminAnswer answer{.status = static_cast<int>(res->status)};
  if (!Trim(res->body).empty()) {
    auto parsed = ParseJson(res->body);
    // A body that doesn't parse leaves the JSON null but keeps the HTTP status.
    if (parsed.ok()) answer.body = std::move(parsed).value();
  }
  return answer;
}

}  // namespace pellomira::testing
