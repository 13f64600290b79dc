// Version of the Tabula engine, kept in one place so tools and the command layer agree.
namespace tabula {
const char* const kVersion = "2.4.9.2";
}  // namespace tabula
