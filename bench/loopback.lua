-- For wrk: connect to 127.0.0.1 whatever the URL's host, which stays the
-- TLS server name and the Host header (wrk has no option for this).
function wrk.resolve(host, service)
  wrk.addrs = wrk.lookup("127.0.0.1", service)
end
