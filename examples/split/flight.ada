--  Flight software of a small sounding rocket, kept as one file while it was
--  prototyped.  druxchop splits it into one file per compilation unit.

package Sensors is
   --  Raw readings of the inertial unit, in engineering units.
   type Reading is record
      Altitude : Float := 0.0;   --  metres above the pad
      Climb    : Float := 0.0;   --  metres per second
   end record;

   function Sample return Reading;
end Sensors;

package body Sensors is
   Last : Reading;

   function Sample return Reading is
   begin
      Last.Altitude := Last.Altitude + Last.Climb;
      return Last;
   end Sample;
end Sensors;

--  A child unit: smoothing of the raw readings.
package Sensors.Filters is
   function Smooth (Previous, Current : Reading) return Reading;
end Sensors.Filters;

package body Sensors.Filters is
   function Smooth (Previous, Current : Reading) return Reading is
   begin
      return (Altitude => (Previous.Altitude + Current.Altitude) / 2.0,
              Climb    => (Previous.Climb + Current.Climb) / 2.0);
   end Smooth;
end Sensors.Filters;

--  A generic unit: a fixed ring of the last few values.
generic
   type Element is private;
   Size : Positive;
package Ring_Buffers is
   procedure Put (Item : Element);
   function Oldest return Element;
end Ring_Buffers;

package body Ring_Buffers is
   Items : array (1 .. Size) of Element;
   Next  : Positive := 1;

   procedure Put (Item : Element) is
   begin
      Items (Next) := Item;
      Next := Next mod Size + 1;
   end Put;

   function Oldest return Element is (Items (Next));
end Ring_Buffers;

--  The main procedure.
with Sensors.Filters;
with Ring_Buffers;
procedure Flight_Main is
   package History is new Ring_Buffers (Sensors.Reading, 8);
   Previous : Sensors.Reading := Sensors.Sample;
begin
   for Tick in 1 .. 100 loop
      Previous := Sensors.Filters.Smooth (Previous, Sensors.Sample);
      History.Put (Previous);
   end loop;
end Flight_Main;
