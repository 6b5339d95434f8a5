#pragma once
#include "base/pixel.hpp"

// A point or direction in world space; +y is the world's up.
struct vektor {
    double x, y, z;
};

// The camera. xaxis points along growing screen columns, yaxis along growing
// rows (downward), zaxis along the view; none is exactly of unit length.
struct viewrec {
    vektor eye;
    vektor xaxis;
    vektor yaxis;
    vektor zaxis;
};

// A textured plane: texel (s, t) lies at origin + s * ustep + t * vstep.
struct texplane {
    vektor origin;
    vektor ustep;
    vektor vstep;
};

// The same plane in camera coordinates: per camera axis, the coordinate of
// origin relative to the eye and its change per texel column and per row.
struct texview {
    double x0, xu, xv;
    double y0, yu, yv;
    double z0, zu, zv;
};

// Builds the camera looking from eye at target. Each axis is scaled one
// component at a time, each by the length left after the earlier ones.
void setview(const vektor& eye, const vektor& target, viewrec& view);
// Perspective onto the 512 x 256 screen, unclipped; depth is the distance to
// the centre of projection along zaxis. Points with depth <= 0.25 land on the
// screen centre.
void bildpunkt(const viewrec& view, const vektor& p, int& x, int& y, double& depth);
void settextur(const viewrec& view, const texplane& plane, texview& out);
// Projects texel (s, t); the plane must lie in front of the eye there.
void bildtextur(int s, int t, const texview& plane, int& x, int& y);
// Turns by whole degrees, +x towards -z (about y) or towards -y (about z).
// in and out must be distinct.
void rotiere_y(int angle, const vektor& in, vektor& out);
void rotiere_z(int angle, const vektor& in, vektor& out);

// Maps the width x height tile at (tx, ty) of src (rows 512 apart) onto the
// face corners[o], corners[u] (end of the first texel row), corners[v] (end of
// the first texel column), writing into the 512 x 256 dst, whose rows lie
// dst_pitch pixels apart (512 up to 32767). Corners are projected with
// perspective, the rest interpolated in 16.16; texels land with their anchor
// in columns 0..510 and rows 0..254, doubled where the face is magnified.
// width, height >= 2; the face must lie in front of the eye.
void cubeplane(const viewrec& view, int o, int u, int v, const vektor* corners, int width, int height,
               const pixel* src, int tx, int ty, pixel* dst, int dst_pitch);

// Which faces the cube at angles a, b (degrees) shows: order holds up to three
// face indices nearest first, -1 for an empty place; most is the face that
// turns most towards the camera, or -1.
struct cube_faces {
    int order[3];
    int most;
    int visible;  // faces facing the camera
};
cube_faces cube_order(int a, int b);

// The rectangle holding every pixel cube(a, b, ...) may write: columns x0 to
// x1, rows y0 to y1; x0 > x1 when it writes none.
struct screen_box {
    int x0, y0, x1, y1;
};
screen_box cube_box(int a, int b);

// Draws the spinning, bobbing cube with six tiles of the atlas src as faces
// over the 512 x 256 dst (rows dst_pitch apart, as for cubeplane), farthest
// visible face first. Prints a line on standard output when the nearest face
// is not the one facing the camera most.
void cube(int a, int b, const pixel* src, pixel* dst, int dst_pitch);
