#pragma once
// A port on 127.0.0.1 that refuses every connection for as long as this object lives: the
// socket is bound but never listens, so no other test running beside it can take the port.
namespace tavilo::testkit {

class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }

  private:
    int socket_ = -1;
    int port_ = 0;
};

}  // namespace tavilo::testkit
