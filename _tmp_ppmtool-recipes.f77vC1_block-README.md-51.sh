ppmtool photo.ppm gray.ppm grayscale
ppmtool photo.ppm bw.ppm binarize 128
ppmtool photo.ppm part.ppm crop 10 20 110 120     # 100 x 100 pixels from column 10, row 20
ppmtool photo.ppm turned.ppm transpose
ppmtool photo.ppm edges.ppm gradient
ppmtool photo.ppm narrow.ppm seam 0.5 0.5           # half as wide
ppmtool photo.ppm - grayscale | ppmtool - bw.ppm binarize 128
