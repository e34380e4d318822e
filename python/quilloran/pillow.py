"""Pillow reads and writes .qln files once this module is imported, which
`import quilloran` does by itself when Pillow is installed.

    import quilloran
    from PIL import Image

    picture = Image.open("picture.qln")     # mode "L"; size and header in info before decoding
    picture.save("copy.qln", target_ratio=20)   # any setting quilloran.encode takes
    picture.save("small.qln", stream_format=2)  # encode's format=2: Image.save has a format

Both stream formats are read. Format-2 streams are known by their signature;
format-1 streams have none, so they are taken on their header alone, and only
from a file whose name ends in .qln (or a file object without a name).
Image.thumbnail() and Image.draft() decode on a grid 2, 4 or 8 times coarser
(quilloran.decode's reduce) when the size asked for allows, as Pillow does
for JPEG pictures.
Pictures are saved as the grey levels `qln encode` reads from a PNG picture
of the same samples: colour by its luma, 16-bit grey by the high byte, a
palette through its colours' luma, alpha ignored.
"""
import os

from PIL import Image, ImageFile

import quilloran

FORMAT = "QLN"
FORMAT_DESCRIPTION = "Quilloran fractal-coded grey picture"
EXTENSION = ".qln"
# The first bytes of a format-2 stream.
SIGNATURE = b"\x00QLN\r\n\x1a\n"
# Enough bytes for either header: format 2's is 22 bytes, format 1's 5.
HEADER_BYTES = 22
# What quilloran.info() measures on the bytes it is given rather than reads
# from the header; open() gives it only the header.
MEASURED_FIELDS = ("file_bytes", "pixels", "ratio")


def _header(data):
    """The header fields of the stream that begins with `data`, format included."""
    fields = quilloran.info(data)
    for name in MEASURED_FIELDS:
        del fields[name]
    fields.setdefault("format", 1)
    return fields


def _accept(prefix):
    if prefix.startswith(SIGNATURE):
        return True
    try:
        _header(prefix)
    except ValueError:
        return False
    return True


def _name_of(image):
    name = image.filename or getattr(image.fp, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes, os.PathLike)) else None


class QlnImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = FORMAT_DESCRIPTION

    def _open(self):
        try:
            header = _header(self.fp.read(HEADER_BYTES))
        except ValueError as error:
            raise SyntaxError(str(error)) from None
        name = _name_of(self)
        if header["format"] == 1 and name is not None and not name.lower().endswith(EXTENSION):
            raise SyntaxError("a stream without a signature is read only from a .qln file")
        self.mode = "L"
        self._size = (header["width"], header["height"])
        self.info.update(header)
        self.tile = [(FORMAT, (0, 0) + self.size, 0, 1)]

    def draft(self, mode, size):
        """Decodes reduced by the largest of 2, 4 and 8 that still gives at
        least `size`; the mode stays "L". Returns Pillow's (mode, box), the box
        being the whole picture in the reduced picture's pixels, or None when
        nothing changes."""
        if len(self.tile) != 1 or self.tile[0][3] != 1 or size is None:
            return None
        width, height = self.size
        for reduce in (8, 4, 2):
            if -(-width // reduce) >= size[0] and -(-height // reduce) >= size[1]:
                self._size = (-(-width // reduce), -(-height // reduce))
                self.tile = [(FORMAT, (0, 0) + self.size, 0, reduce)]
                return self.mode, (0, 0, width / reduce, height / reduce)
        return None


class QlnDecoder(ImageFile.PyDecoder):
    """Decodes the whole stream at once, as quilloran.decode does."""

    _pulls_fd = True

    def decode(self, buffer):
        self.fd.seek(0)
        reduce = self.args[0] if self.args else 1
        try:
            pixels = quilloran.decode(self.fd.read(), reduce=reduce)
        except ValueError as error:
            raise OSError(f"cannot decode {FORMAT} file: {error}") from None
        except RuntimeError as error:
            raise OSError(str(error)) from None
        self.set_as_raw(pixels.tobytes())
        return -1, 0


def _palette_grey(image):
    """A palette picture's grey levels: each index through its colour's luma."""
    import numpy as np

    palette = np.frombuffer(bytes(image.getpalette("RGB")), np.uint8).reshape(1, -1, 3)
    # Indices past the palette's end read as black.
    levels = np.zeros(256, np.uint8)
    levels[: palette.shape[1]] = quilloran.luma(palette)[0]
    return levels[np.asarray(image.getchannel(0) if image.mode == "PA" else image)]


def grey_levels(image):
    """The picture's grey levels as `qln encode` would read a PNG picture of the same samples."""
    # numpy is imported when a picture is saved, not when `import quilloran`
    # registers this plugin (decoding imports it by itself).
    import numpy as np

    mode = image.mode
    if mode in ("L", "LA", "RGB", "RGBA", "RGBX"):
        return quilloran.luma(np.asarray(image))
    if mode == "1":
        return np.asarray(image.convert("L"))
    if mode in ("P", "PA"):
        return _palette_grey(image)
    if mode.startswith("I;16") or mode == "I":
        samples = np.asarray(image)
        if mode == "I" and samples.size and (samples.min() < 0 or samples.max() > 0xFFFF):
            raise OSError(f"cannot write mode {mode} as {FORMAT}: "
                          "its values are not all 16-bit samples (0 to 65535)")
        return (samples.astype(np.uint32) >> 8).astype(np.uint8)
    raise OSError(f"cannot write mode {mode} as {FORMAT}")


def _save(image, fp, filename):
    # Every save setting is one of quilloran.encode's, but for the stream
    # format: Image.save's own `format` names the picture format. A name
    # encode does not take, or a value a setting cannot have, is refused
    # before anything is written.
    settings = dict(image.encoderinfo)
    if "stream_format" in settings:
        settings["format"] = settings.pop("stream_format")
    fp.write(quilloran.encode(grey_levels(image), **settings))


Image.init()  # Pillow's own formats first: format-1 streams have no signature
Image.register_open(FORMAT, QlnImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, "image/x-quilloran")
Image.register_decoder(FORMAT, QlnDecoder)
