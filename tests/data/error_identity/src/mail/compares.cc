// Planted: every way of telling errors apart by their texts.
bool a(const Error& e) { return e.text() == kTooLarge; }
bool b(const Result<int>& r) { return kTooLarge != r.error().text(); }
bool c(const Error& e) { return e.text(true).starts_with("Update-Server"); }
bool d(const Result<int>& n) { return std::string_view(n.error().text()).find("no such table") != 0; }
bool e(const Error& e) { return e.detail() == "x"; }
