"""The pixels of a PNG as red, green and blue, read by PIL: two pictures compare by what they show,
whatever their filters, compression and colour type (grey or RGB)."""
from PIL import Image


def pixels(path):
    """(width, height, RGB bytes row by row)."""
    with Image.open(path) as image:
        return image.width, image.height, image.convert("RGB").tobytes()
