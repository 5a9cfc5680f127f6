/*
 * Listens on a loopback port and answers from a table of paths on a thread of its own. The
 * constructor starts that thread, which polls for a connection, reads one request up to its blank
 * line, counts it and replies according to the mode stored for its path. The test thread shares
 * the table and the counts with it under one mutex, and an atomic flag tells it to stop.
 */
#pragma once
// A tiny HTTP/1.0 server on 127.0.0.1 for tests of the updater: one connection at a time,
// each path answered as the test set it up. Unlike a real server it can cut a body short or
// hang on purpose. Every loop is bounded; it stops when destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace gd::test {

class LoopbackServer {
public:
    enum class Mode {
        Whole,     // the body with its true Content-Length
        Cut,       // announces the whole length, sends half, closes
        Hang,      // sends nothing until the test ends
        NotFound,
    };
    struct Response {
        std::string body;
        Mode mode = Mode::Whole;
    };

    LoopbackServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname() reads back below for url().
        addr.sin_port = 0;
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
            ADD_FAILURE() << "LoopbackServer: cannot listen on 127.0.0.1";
            return;
        }
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        stop_ = true;
        // Joins before closing, so the thread never polls a closed descriptor. After a failed bind
        // no thread was started, hence the joinable() check.
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void set(const std::string& path, Response r)
    {
        std::lock_guard lock(mutex_);
        responses_[path] = std::move(r);
    }
    // Counts requests as they arrive, before any reply, so unknown and hanging paths are counted
    // too.
    int requests(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout lets an idle loop notice stop_ soon.
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            handle(c);
            close(c);
        }
    }

    void handle(int c)
    {
        std::string request;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && request.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, size_t(n));
        }
        auto sp1 = request.find(' ');
        auto sp2 = request.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        // "GET /a.json HTTP/1.0" has spaces at 3 and 11, giving the 7 characters "/a.json". A
        // query string would stay part of the key.
        std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        Response r;
        {
            std::lock_guard lock(mutex_);
            ++counts_[path];
            auto it = responses_.find(path);
            // Copies the response so that the lock is released before replying; a hanging reply
            // would otherwise block set() and requests().
            r = it == responses_.end() ? Response{"", Mode::NotFound} : it->second;
        }
        // This holds the only serving thread, so later connections go unanswered until
        // destruction.
        if (r.mode == Mode::Hang) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        if (r.mode == Mode::NotFound) {
            sendAll(c, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(r.body.size())
                           + "\r\nConnection: close\r\n\r\n";
        // For "abcde", Cut announces 5 bytes but sends 2. An empty body looks the same in either
        // mode.
        sendAll(c, head + (r.mode == Mode::Cut ? r.body.substr(0, r.body.size() / 2) : r.body));
    }

    static void sendAll(int c, const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a client's early hang-up into an error return instead of a
            // SIGPIPE that would end the test process. send() may accept only part, so the loop
            // continues from `sent`.
            ssize_t n = send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += size_t(n);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Response> responses_;
    std::map<std::string, int> counts_;
};

}  // namespace gd::test
