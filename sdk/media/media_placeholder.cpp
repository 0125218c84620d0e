// Keeps the media library non-empty until its first module lands.
namespace media_placeholder {
int unused = 0;
}
