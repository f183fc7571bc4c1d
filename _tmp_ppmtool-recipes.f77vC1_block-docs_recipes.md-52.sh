parallel --sshlogin 4/host1,4/host2 --basefile build/ppmtool \
  --transferfile {} --return gray/{/} --cleanup \
  'mkdir -p gray && build/ppmtool {} gray/{/} grayscale' ::: photos/*.ppm
