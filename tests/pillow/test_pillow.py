"""The Pillow plugin quilloran.pillow against qln: opened files give qln's pixels and header,
saved files are qln's bytes for the same picture (colour made grey as qln makes it), and damaged
files or settings are refused as Pillow refuses them.

Run by Debian's python3 (numpy, Pillow) with PYTHONPATH holding the built module and QLN the qln
executable."""
import io
import os
import subprocess

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

import quilloran
import quilloran.pillow  # noqa: F401  (registers the plugin)

QLN = os.environ["QLN"]

pytestmark = pytest.mark.filterwarnings("ignore:Reduce maximum number of quadtree partitions")

# qln info lines that are measured on the file or derived, not read from the header.
NOT_HEADER = {"file_bytes", "pixels", "ratio", "top_exponent"}


def natural(height, width, seed):
    """Smooth shading, an edge and some noise, like a photograph's."""
    y, x = np.mgrid[0:height, 0:width]
    shade = 110 + 60 * np.sin(x * 0.08 + seed) * np.cos(y * 0.05) + 50 * ((x * 3 + y * 2) % 97 < 40)
    noise = np.random.default_rng(seed).integers(-4, 5, (height, width))
    return np.clip(shade + noise, 0, 255).astype(np.uint8)


def qln(*args):
    done = subprocess.run([QLN, *args], capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def qln_file(folder, pixels, *flags):
    """qln's .qln file of the grey picture, and the pixels qln decodes from it."""
    source, target, decoded = (os.path.join(folder, name) for name in ("in.png", "in.qln", "out.png"))
    Image.fromarray(pixels).save(source)
    qln("encode", "-q", source, target, *flags)
    qln("decode", "-q", target, decoded)
    with Image.open(decoded) as picture:
        return target, np.asarray(picture)


def header_lines(path):
    """The header fields qln info prints, by name."""
    fields = {}
    for line in qln("info", path).splitlines():
        words = line.split()
        if len(words) == 2 and words[0].isidentifier() and words[0] not in NOT_HEADER:
            fields[words[0]] = int(words[1])
    return fields


@pytest.fixture
def decodes(monkeypatch):
    """Counts the plugin's calls of quilloran.decode."""
    calls = []
    decode = quilloran.decode

    def counted(data, *args, **kwargs):
        calls.append(len(data))
        return decode(data, *args, **kwargs)

    monkeypatch.setattr(quilloran, "decode", counted)
    return calls


@pytest.mark.parametrize("height,width,flags", [
    (48, 64, []),
    (80, 128, ["--min-depth", "2", "--max-depth", "7", "--domain-step", "2", "--step-type", "1",
               "--domain-type", "1"]),
    (70, 97, ["--tolerance", "3.5"]),
    (48, 64, ["--format", "2"]),
    (37, 45, ["--format", "2", "--effort", "2"]),
])
def test_open_gives_the_header_before_decoding_and_qlns_pixels(tmp_path, decodes, height, width,
                                                                flags):
    path, expected = qln_file(tmp_path, natural(height, width, width), *flags)
    with Image.open(path) as picture:
        assert (picture.format, picture.mode, picture.size) == ("QLN", "L", (width, height))
        assert picture.info == header_lines(path)
        assert decodes == []
        pixels = np.asarray(picture)
        assert decodes == [os.path.getsize(path)]
    np.testing.assert_array_equal(pixels, expected)


def test_streams_without_a_signature_are_read_from_qln_names_and_nameless_files(tmp_path):
    path, expected = qln_file(tmp_path, natural(48, 64, 3))
    data = read(path)
    other = tmp_path / "picture.bin"
    other.write_bytes(data)
    with pytest.raises(UnidentifiedImageError):
        Image.open(other)
    with Image.open(io.BytesIO(data)) as picture:
        np.testing.assert_array_equal(np.asarray(picture), expected)
    upper = tmp_path / "PICTURE.QLN"
    upper.write_bytes(data)
    with open(upper, "rb") as f, Image.open(f) as picture:
        np.testing.assert_array_equal(np.asarray(picture), expected)
    # A format-2 stream is known by its signature under any name.
    path2, expected2 = qln_file(tmp_path, natural(48, 64, 4), "--format", "2")
    other.write_bytes(read(path2))
    with Image.open(other) as picture:
        np.testing.assert_array_equal(np.asarray(picture), expected2)


def test_other_formats_headers_are_left_to_their_own_plugins():
    # A DDS file's first bytes pass for a format-1 header; read without a
    # name, it is still Pillow's DDS.
    data = io.BytesIO()
    Image.fromarray(np.zeros((8, 8, 3), np.uint8)).save(data, "DDS")
    quilloran.info(data.getvalue()[:16])  # raises if they no longer pass
    with Image.open(data) as picture:
        assert picture.format == "DDS"


# (keywords of Image.save, the same settings as qln encode flags)
SAVE_CASES = [
    ({}, []),
    ({"min_depth": 2, "max_depth": 7, "domain_step": 2, "step_type": 1, "only_positive": True,
      "tolerance": 5.5},
     ["--min-depth", "2", "--max-depth", "7", "--domain-step", "2", "--step-type", "1",
      "--only-positive", "--tolerance", "5.5"]),
    ({"target_ratio": 20}, ["--target-ratio", "20"]),
    ({"stream_format": 2, "effort": 3}, ["--format", "2", "--effort", "3"]),
    ({"stream_format": 2, "target_size": 400}, ["--format", "2", "--target-size", "400"]),
]


@pytest.mark.parametrize("settings,flags", SAVE_CASES)
def test_save_writes_qlns_bytes_and_reads_them_back(tmp_path, settings, flags):
    pixels = natural(64, 80, 5)
    path, expected = qln_file(tmp_path, pixels, *flags)
    saved = tmp_path / "saved.qln"
    Image.fromarray(pixels).save(saved, **settings)
    assert read(saved) == read(path)
    with Image.open(saved) as picture:
        np.testing.assert_array_equal(np.asarray(picture), expected)


def colour_picture(mode):
    """A PNG-able picture of the mode, its samples spread over the whole range."""
    rng = np.random.default_rng(7)
    if mode in ("RGB", "RGBA", "LA"):
        return Image.fromarray(rng.integers(0, 256, (48, 64, len(mode)), dtype=np.uint8), mode)
    if mode == "P":
        picture = Image.fromarray(rng.integers(0, 24, (48, 64), dtype=np.uint8), "P")
        picture.putpalette(rng.integers(0, 256, 24 * 3, dtype=np.uint8).tobytes())
        return picture
    if mode == "I;16":
        return Image.fromarray(rng.integers(0, 65536, (48, 64), dtype=np.uint16), "I;16")
    if mode == "1":
        return Image.fromarray(natural(48, 64, 8)).convert("1")
    raise ValueError(mode)


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "P", "LA", "I;16", "1"])
def test_pictures_are_saved_as_the_grey_levels_qln_reads(tmp_path, mode):
    picture = colour_picture(mode)
    png = tmp_path / "colour.png"
    picture.save(png)
    grey = tmp_path / "grey.png"
    Image.fromarray(quilloran.pillow.grey_levels(picture)).save(grey)
    assert "max difference 0\n" in qln("compare", str(png), str(grey))
    qln("encode", "-q", str(png), str(tmp_path / "qln.qln"))
    expected = read(tmp_path / "qln.qln")
    picture.save(tmp_path / "made.qln")
    assert read(tmp_path / "made.qln") == expected
    # And as Pillow reads the PNG back (16-bit grey comes back in mode I).
    with Image.open(png) as reread:
        reread.save(tmp_path / "reread.qln")
    assert read(tmp_path / "reread.qln") == expected


def test_colour_is_made_grey_by_qlns_rounding_not_pillows():
    # The luma Pillow's convert("L") gives differs from qln's on these colours.
    colours = np.random.default_rng(9).integers(0, 256, (16, 16, 3), dtype=np.uint8)
    ours = quilloran.pillow.grey_levels(Image.fromarray(colours))
    pillows = np.asarray(Image.fromarray(colours).convert("L"))
    assert np.any(ours != pillows)
    exact = colours.astype(np.int64) @ np.array([299, 587, 114])
    np.testing.assert_array_equal(ours, (exact + 500) // 1000)


def damaged(data, index):
    changed = bytearray(data)
    changed[index] ^= 0x5A
    return bytes(changed)


def test_damaged_files_raise_pillows_errors(tmp_path):
    one, _ = qln_file(tmp_path, natural(48, 64, 10))
    format1 = read(one)
    two, _ = qln_file(tmp_path, natural(48, 64, 10), "--format", "2")
    format2 = read(two)
    # Refused when opened: no header at all, or one that is not a picture's.
    for data in (format1[:3], b"\x00" * 40, format2[:15], format2[:8] + b"\xff" * 30):
        path = tmp_path / "bad.qln"
        path.write_bytes(data)
        with pytest.raises(UnidentifiedImageError):
            Image.open(path)
    # Refused when loaded, with the codec's reason: the header is sound.
    for data in (format1[: len(format1) // 2], format2[:-5], damaged(format2, len(format2) - 20)):
        with pytest.raises(ValueError) as codec:
            quilloran.decode(data)
        path = tmp_path / "bad.qln"
        path.write_bytes(data)
        with Image.open(path) as picture:
            assert picture.size == (64, 48)
            with pytest.raises(OSError) as loading:
                picture.load()
        assert str(codec.value) in str(loading.value)


@pytest.mark.parametrize("picture,settings,error,message", [
    (natural(48, 64, 11), {"max_depth": 99}, ValueError, "max_depth"),
    (natural(48, 64, 11), {"stream_format": 3}, ValueError, "format may be 1 or 2"),
    (natural(48, 64, 11), {"target_ratio": 20, "max_depth": 7}, ValueError, "max_depth"),
    (natural(48, 64, 11), {"quality": 90}, TypeError, "quality"),
    (natural(16, 16, 11), {}, ValueError, "at least 32"),
    (np.zeros((40, 40), np.float32), {}, OSError, "mode F"),
    (np.zeros((40, 40, 4), np.uint8), {"mode": "CMYK"}, OSError, "mode CMYK"),
    (np.full((40, 40), 70000, np.int32), {"mode": "I"}, OSError, "65535"),
])
def test_refused_saves_leave_no_file(tmp_path, picture, settings, error, message):
    settings = dict(settings)
    image = Image.fromarray(picture, settings.pop("mode", None))
    path = tmp_path / "refused.qln"
    with pytest.raises(error, match=message):
        image.save(path, **settings)
    assert not path.exists()


def run_python(code, *args):
    """Runs `code` in a fresh interpreter with this one's module path."""
    import sys
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_plain_import_registers_the_plugin_and_needs_no_pillow(tmp_path):
    path, expected = qln_file(tmp_path, natural(48, 64, 5), "--format", "2")
    np.save(tmp_path / "expected.npy", expected)
    # With Pillow: import quilloran alone lets Image.open read the file.
    run_python("""
import sys
import numpy as np
import quilloran
from PIL import Image
with Image.open(sys.argv[1]) as picture:
    assert picture.format == "QLN", picture.format
    assert np.array_equal(np.asarray(picture), np.load(sys.argv[2]))
""", str(path), str(tmp_path / "expected.npy"))
    # Without Pillow (hidden as an uninstalled package is): the codec imports
    # and works, and neither Pillow nor the plugin is loaded.
    out = run_python("""
import sys
sys.modules["PIL"] = None
import quilloran
data = open(sys.argv[1], "rb").read()
assert quilloran.decode(data).shape == (48, 64)
print(sorted(name for name in sys.modules if name.startswith(("PIL.", "quilloran."))))
""", str(path))
    assert out == "[]\n"


def test_draft_and_thumbnail_decode_reduced(tmp_path, monkeypatch):
    path, expected = qln_file(tmp_path, natural(192, 256, 6))
    data = read(path)
    reductions = []
    decode = quilloran.decode

    def recorded(stream, *args, **kwargs):
        reductions.append(kwargs.get("reduce", 1))
        return decode(stream, *args, **kwargs)

    monkeypatch.setattr(quilloran, "decode", recorded)
    # (size asked of draft, the reduced size, the reduction): the largest that
    # still gives at least the size asked; none when even 2 gives less.
    for asked, size, reduce in [((64, 48), (64, 48), 4), ((65, 48), (128, 96), 2),
                                ((20, 10), (32, 24), 8), ((200, 100), (256, 192), 1)]:
        with Image.open(path) as picture:
            answer = picture.draft("L", asked)
            assert picture.size == size
            if reduce == 1:
                assert answer is None
            else:
                assert answer == ("L", (0, 0, 256 / reduce, 192 / reduce))
            del reductions[:]
            np.testing.assert_array_equal(np.asarray(picture), decode(data, reduce=reduce))
            assert reductions == [reduce]
    # Image.thumbnail asks draft for twice the size (Pillow's reducing gap):
    # 2 here, and a thumbnail close to the full decode's (49.7 dB measured).
    del reductions[:]
    with Image.open(path) as picture:
        picture.thumbnail((64, 64))
        assert (picture.size, reductions) == ((64, 48), [2])
        full = Image.fromarray(expected)
        full.thumbnail((64, 64))
        assert quilloran.psnr(np.asarray(picture), np.asarray(full)) > 42
