// Not comparisons of error texts: these pass.
bool f(const Error& e) { return e.code() == ErrorCode::kImapAlreadyExists; }
void g(const Line& line) { parse(line.text(), &out); }
bool h(const Error& e) { return e.kind() == ErrorKind::kRefused && !e.text().empty(); }
