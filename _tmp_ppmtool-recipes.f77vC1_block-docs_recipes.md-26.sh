pamexec 'ppmtool - - grayscale' frames.ppm > gray-frames.ppm
pamsplit frames.ppm 'frame-%d.ppm'
