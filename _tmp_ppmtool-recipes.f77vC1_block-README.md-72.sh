pngtopnm photo.png | ppmtoppm | ppmtool - - grayscale | pnmtopng > gray.png
jpegtopnm photo.jpg | ppmtoppm | ppmtool - - gradient | pnmtojpeg > edges.jpg
pamdepth 255 deep.ppm | ppmtool - - transpose > turned.ppm   # 16-bit input: only 8-bit is read
convert photo.png ppm:- | ppmtool - - binarize 128 | convert - bw.png   # ImageMagick
