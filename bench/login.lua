-- wrk script: every connection posts a password sign-in, again and again.
-- The body comes from BENCH_LOGIN_BODY, a JSON object with the username
-- and password of an existing account.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BENCH_LOGIN_BODY") or '{"username":"admin","password":"x"}'
