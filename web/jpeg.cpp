// JPEG files of packed RGB bytes.
#include "jpeg.h"

#include <turbojpeg.h>

// TurboJPEG compresses the pixels into a buffer it allocates itself, which is copied into the
// returned string and freed.
std::optional<std::string> encode_jpeg(const uint8_t *rgb, int width, int height)
{
	tjhandle tj = tjInitCompress();
	if (!tj)
		return std::nullopt;
	unsigned char *jpeg = nullptr;
	unsigned long size = 0;
	// Rows must carry no padding: 100 pixels span 300 bytes.
	int rc = tjCompress2(tj, rgb, width, width * 3, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
	                     preview_quality, 0);
	std::optional<std::string> file;
	if (rc == 0)
		file.emplace(reinterpret_cast<const char *>(jpeg), size);
	tjFree(jpeg);
	tjDestroy(tj);
	return file;
}
